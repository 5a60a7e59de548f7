-- The ordered event log of every store, hash chains and named blobs.
-- Every statement is idempotent, so a partly applied run can run again.

CREATE TABLE IF NOT EXISTS {{schema}}.state_events (
    store      text        NOT NULL,
    seq        bigint      NOT NULL GENERATED ALWAYS AS IDENTITY,
    through    bigint      NOT NULL DEFAULT 0,
    data       text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (store, seq)
);

CREATE TABLE IF NOT EXISTS {{schema}}.audit_chain (
    chain       text        NOT NULL,
    seq         bigint      NOT NULL,
    hash        text        NOT NULL,
    prev_hash   text        NOT NULL,
    line        text        NOT NULL,
    appended_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (chain, seq)
);

CREATE OR REPLACE FUNCTION {{schema}}.audit_chain_append_only() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'tolvek audit_chain is append-only (% refused)', TG_OP;
END;
$$;

DROP TRIGGER IF EXISTS audit_chain_append_only ON {{schema}}.audit_chain;
CREATE TRIGGER audit_chain_append_only
    BEFORE UPDATE OR DELETE ON {{schema}}.audit_chain
    FOR EACH ROW EXECUTE FUNCTION {{schema}}.audit_chain_append_only();

CREATE TABLE IF NOT EXISTS {{schema}}.state_blobs (
    name       text        PRIMARY KEY,
    data       bytea       NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now()
);
