-- Tables of the grid trader. The service never creates or alters them: this file is applied by
-- the set-up scripts before the service starts, and applying it again changes nothing.
--
-- The stores name the columns they read (internal/models/columns.h); a test compares those lists
-- with these tables, so a column is added here and there together.

CREATE TABLE IF NOT EXISTS price_history (
    id          bigserial        PRIMARY KEY,
    timestamp   timestamptz      NOT NULL,
    price       double precision NOT NULL,
    trading_day date             NOT NULL,
    source      text             NOT NULL,
    created_at  timestamptz      NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS price_history_timestamp_idx ON price_history (timestamp);
CREATE INDEX IF NOT EXISTS price_history_trading_day_idx ON price_history (trading_day);

CREATE TABLE IF NOT EXISTS trade_history (
    id               bigserial        PRIMARY KEY,
    timestamp        timestamptz      NOT NULL,
    trading_day      date             NOT NULL,
    side             text             NOT NULL,
    price            double precision NOT NULL,
    quantity         double precision NOT NULL,
    usd_value        double precision NOT NULL,
    grid_level       integer,
    tx_hash          text,
    is_paper_trade   boolean          NOT NULL,
    slippage_percent double precision,
    gas_cost_eth     double precision,
    created_at       timestamptz      NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS trade_history_timestamp_idx ON trade_history (timestamp);
CREATE INDEX IF NOT EXISTS trade_history_trading_day_idx ON trade_history (trading_day);

CREATE TABLE IF NOT EXISTS support_resistance_history (
    id                bigserial        PRIMARY KEY,
    timestamp         timestamptz      NOT NULL,
    method            text             NOT NULL,
    lookback_days     integer          NOT NULL,
    support           double precision NOT NULL,
    resistance        double precision NOT NULL,
    midpoint          double precision NOT NULL,
    avg_price         double precision,
    grid_recalculated boolean          NOT NULL,
    created_at        timestamptz      NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS support_resistance_history_timestamp_idx
    ON support_resistance_history (timestamp);

-- The paper_ columns have no default: NULL there marks a paper wallet not yet written.
CREATE TABLE IF NOT EXISTS grid_state (
    id                    bigserial        PRIMARY KEY,
    base_price            double precision,
    grid_levels_json      jsonb,
    trades_executed       integer          NOT NULL,
    total_profit          double precision NOT NULL,
    last_sr_refresh       timestamptz,
    is_active             boolean          NOT NULL,
    created_at            timestamptz      NOT NULL DEFAULT now(),
    updated_at            timestamptz      NOT NULL,
    paper_eth_balance     double precision,
    paper_usdc_balance    double precision,
    paper_total_gas_spent double precision,
    paper_trades_json     jsonb,
    paper_start_time      timestamptz,
    paper_initial_eth     double precision,
    paper_initial_usdc    double precision
);

-- The active snapshot is looked up by its most recent update.
CREATE INDEX IF NOT EXISTS grid_state_active_updated_at_idx
    ON grid_state (updated_at) WHERE is_active;

-- A trade is stored once: the bot writes a trade again when its COMMIT got no answer, and this
-- index turns the second insert into nothing. A database written by an older version may hold a
-- trade twice already; there the index is not created (the rest of this file still applies and
-- no row is touched) and a NOTICE says how to find the duplicates. Once they are removed,
-- applying this file again creates it.
DO $$
BEGIN
    IF to_regclass('trade_history_tx_hash_key') IS NOT NULL THEN
        RETURN;
    END IF;
    IF EXISTS (SELECT 1 FROM trade_history WHERE tx_hash IS NOT NULL
               GROUP BY tx_hash HAVING count(*) > 1) THEN
        RAISE NOTICE 'trade_history holds trades stored more than once, so the unique index '
            'trade_history_tx_hash_key is not created; list them with: SELECT tx_hash, '
            'array_agg(id ORDER BY id) FROM trade_history GROUP BY tx_hash HAVING count(*) > 1; '
            'keep one row of each, then apply this file again';
    ELSE
        CREATE UNIQUE INDEX trade_history_tx_hash_key ON trade_history (tx_hash);
    END IF;
END
$$;

-- Which instance leads: the one holding the service's advisory lock, which alone runs the bot and
-- the scheduler and writes the tables above. Every takeover raises the epoch, and every write
-- of a leader checks in its own transaction that the stored epoch is still the one it took, so an
-- instance that lost the lead without knowing it can never commit after its successor took over.
-- One row at most (id 1), written by the leader when it takes the lead.
CREATE TABLE IF NOT EXISTS service_leader (
    id          integer     PRIMARY KEY CHECK (id = 1),
    epoch       bigint      NOT NULL,
    holder_host text        NOT NULL,
    holder_pid  integer     NOT NULL,
    since       timestamptz NOT NULL
);

-- Every transaction the service signs. A swap's row is written under the lead's fence, in the
-- transaction that marks its grid level pending, before its bytes are broadcast; so a crash at
-- any point leaves a row that the next start (or the next leader) reconciles with the chain
-- before it trades again. The hash of the raw bytes is the key: broadcasting them again is
-- idempotent. Amounts in the smallest unit of their token (wei for ETH) as exact integers.
--
-- States: signed -> sent -> mined -> confirmed (CHAIN_CONFIRMATIONS blocks deep) -> settled; or
-- reverted (mined, failed: its gas is spent), replaced (the same nonce carried another of the
-- service's transactions), dropped (never mined; its nonce free again, or taken by someone else).
CREATE TABLE IF NOT EXISTS chain_transactions (
    id                       bigserial     PRIMARY KEY,
    intent                   text          NOT NULL,
    grid_level               integer       NOT NULL,
    side                     text          NOT NULL CHECK (side IN ('buy', 'sell')),
    eth_amount_wei           numeric(78,0) NOT NULL,
    token_limit              numeric(78,0) NOT NULL,
    tick_price               double precision NOT NULL,
    chain_id                 bigint        NOT NULL,
    from_address             text          NOT NULL,
    nonce                    bigint        NOT NULL,
    tx_hash                  text          NOT NULL UNIQUE,
    raw_tx                   text          NOT NULL,
    max_fee_per_gas          numeric(78,0) NOT NULL,
    max_priority_fee_per_gas numeric(78,0) NOT NULL,
    gas_limit                bigint        NOT NULL,
    state                    text          NOT NULL CHECK (state IN ('signed', 'sent', 'mined',
                                 'confirmed', 'settled', 'reverted', 'replaced', 'dropped')),
    signed_at                timestamptz   NOT NULL,
    sent_at                  timestamptz,
    mined_at                 timestamptz,
    settled_at               timestamptz,
    updated_at               timestamptz   NOT NULL,
    block_number             bigint,
    block_hash               text,
    gas_used                 numeric(78,0),
    effective_gas_price      numeric(78,0),
    last_error               text
);

-- One live transaction per nonce of an account and per intent: a replacement takes the nonce
-- only once the one it replaces is marked so, and a dropped one gives its nonce back.
CREATE UNIQUE INDEX IF NOT EXISTS chain_transactions_nonce_key
    ON chain_transactions (chain_id, from_address, nonce) WHERE state NOT IN ('replaced', 'dropped');
CREATE UNIQUE INDEX IF NOT EXISTS chain_transactions_intent_key
    ON chain_transactions (intent) WHERE state NOT IN ('replaced', 'dropped');
CREATE INDEX IF NOT EXISTS chain_transactions_unfinished_idx
    ON chain_transactions (id) WHERE state IN ('signed', 'sent', 'mined', 'confirmed');
