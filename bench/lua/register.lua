-- POST /v1/releases with a unique nonce per request (thread id + counter).
local counter = 0
local threads = {}
-- `tid` is a global that setup() sets in each thread's own state: a local of
-- the same name here would hide it, and every thread would send the same
-- nonces (answered 409).
tid = 0

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  token = os.getenv("TOLVEK_BROKER_TOKEN")
  prefix = os.getenv("NONCE_PREFIX") or "bench"
  wrk.method = "POST"
  wrk.headers["Authorization"] = "Bearer " .. token
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  counter = counter + 1
  local nonce = string.format("%s-%d-%012d-nonce", prefix, tid, counter)
  local body = '{"namespace":"bench","agent":"a","session":"s","user":"u","scopes":["x"],"tier":"t",' ..
               '"ttlSeconds":300,"nonce":"' .. nonce .. '"}'
  return wrk.format(nil, "/v1/releases", nil, body)
end

function response(status, headers, body)
  if status ~= 201 then
    errors = (errors or 0) + 1
  end
end
