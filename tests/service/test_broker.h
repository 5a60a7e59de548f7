// A stand-in identity broker for the service's unit tests: a real HTTP server
// on 127.0.0.1 whose answers the test chooses. Handlers may hold a request
// until the test releases it (or the server stops).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http.h"

namespace tolvek::service::testing_support {

class TestBroker {
 public:
  using Responder = std::function<void(TestBroker&, const net::Request&, net::Response&)>;

  explicit TestBroker(Responder responder) : responder_(std::move(responder)) {
    net::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    server_ = std::make_unique<net::HttpServer>(opts, [this](net::Request& req, net::Response& resp) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      responder_(*this, req, resp);
    });
    auto st = server_->Listen();
    if (!st) {
      ADD_FAILURE() << "listen: " << st.error().Message();
      return;
    }
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  ~TestBroker() {
    Release();
    if (serving_.joinable()) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
    }
  }

  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  std::vector<net::Request> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

  // Blocks until a request has arrived (bounded so a broken client cannot hang
  // the suite); true when one did.
  bool WaitForRequest() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !requests_.empty(); });
  }

  // Called by responders: waits until the test releases held requests.
  void Hold() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return released_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  Responder responder_;
  std::unique_ptr<net::HttpServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::Request> requests_;
  bool released_ = false;
};

// A responder that always gives this answer.
inline TestBroker::Responder Answer(int status, std::string body) {
  return [status, body = std::move(body)](TestBroker&, const net::Request&, net::Response& resp) {
    resp.status = status;
    resp.SetHeader("Content-Type", "application/json");
    resp.body = body;
  };
}

}  // namespace tolvek::service::testing_support
