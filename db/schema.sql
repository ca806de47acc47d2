-- Tables of the grid trader. The service never creates or alters them: this file is applied by
-- the set-up scripts before the service starts, and applying it again changes nothing.
--
-- The stores name the columns they read (internal/models/columns.h); a test compares those lists
-- with these tables, so a column is added here and there together.
--
-- The whole file is one transaction: applied to a database an older version wrote, it either
-- brings every table up to date (moving what must move) or, on any error, changes nothing.

BEGIN;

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
    paper_initial_usdc    double precision,
    paper_trade_list      bigint,
    paper_trade_count     integer
);

-- Added after the first version: a database it wrote gets them here.
ALTER TABLE grid_state ADD COLUMN IF NOT EXISTS paper_trade_list bigint;
ALTER TABLE grid_state ADD COLUMN IF NOT EXISTS paper_trade_count integer;

-- The paper wallet's trades, one row per trade: entry `seq` (from 0) of list `list_id`. A
-- grid_state row with a paper_trade_count holds the first paper_trade_count entries of its
-- paper_trade_list (and NULL in paper_trades_json); each trade adds one entry and a snapshot that
-- points at it, so what a trade writes and stores does not grow with the trades before it. The
-- entries of a list are never changed: a snapshot of any age still reads the list it was written
-- with. The key makes writing an entry again (a trade whose COMMIT got no answer) a no-op. A row
-- without a count keeps its list in paper_trades_json, as every row did before this table.
CREATE SEQUENCE IF NOT EXISTS paper_trade_list_seq;
CREATE TABLE IF NOT EXISTS paper_trade (
    list_id bigint  NOT NULL,
    seq     integer NOT NULL,
    trade   jsonb   NOT NULL,
    PRIMARY KEY (list_id, seq)
);

-- Moves the lists that rows written before paper_trade still hold in paper_trades_json into it,
-- in the order the rows were written: a row whose list goes on from the list of the row before
-- (the same entries as far as both go) shares that list, and any other starts a new one. Empty
-- lists and values that are no list stay where they are. Rows already moved are left alone, so
-- applying the file again moves nothing.
DO $$
DECLARE
    r    record;
    list bigint;
    n    integer;
BEGIN
    FOR r IN SELECT id, paper_trades_json AS trades FROM grid_state
             WHERE paper_trade_count IS NULL AND jsonb_typeof(paper_trades_json) = 'array'
               AND paper_trades_json <> '[]'::jsonb
             ORDER BY id
    LOOP
        n := jsonb_array_length(r.trades);
        IF list IS NULL OR EXISTS (
               SELECT 1 FROM jsonb_array_elements(r.trades) WITH ORDINALITY AS e(trade, ord)
               JOIN paper_trade p ON p.list_id = list AND p.seq = e.ord - 1
               WHERE p.trade::text <> e.trade::text) THEN
            list := nextval('paper_trade_list_seq');
        END IF;
        INSERT INTO paper_trade (list_id, seq, trade)
            SELECT list, e.ord - 1, e.trade
            FROM jsonb_array_elements(r.trades) WITH ORDINALITY AS e(trade, ord)
            ON CONFLICT DO NOTHING;
        UPDATE grid_state SET paper_trade_list = list, paper_trade_count = n,
                              paper_trades_json = NULL
            WHERE id = r.id;
    END LOOP;
END
$$;

-- grid_state as its readers see it: every column of the table, with each row's paper trades as
-- the one JSON array they form, wherever they are kept.
CREATE OR REPLACE VIEW grid_state_snapshot AS
SELECT g.id, g.base_price, g.grid_levels_json, g.trades_executed, g.total_profit,
       g.last_sr_refresh, g.is_active, g.created_at, g.updated_at, g.paper_eth_balance,
       g.paper_usdc_balance, g.paper_total_gas_spent,
       CASE WHEN g.paper_trade_count IS NULL THEN g.paper_trades_json
            ELSE (SELECT COALESCE(jsonb_agg(p.trade ORDER BY p.seq), '[]'::jsonb)
                  FROM paper_trade p
                  WHERE p.list_id = g.paper_trade_list AND p.seq < g.paper_trade_count)
       END AS paper_trades_json,
       g.paper_start_time, g.paper_initial_eth, g.paper_initial_usdc, g.paper_trade_list,
       g.paper_trade_count
FROM grid_state g;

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
-- Kinds: 'swap' (a grid level's trade through the router) and 'approve' (the quote token's
-- approve(router, token_limit), written under the fence before it is broadcast, on its own as no
-- level changes with it). An approval's intent is its own ('approve-' and its nonce); it has no
-- level, side, ETH amount or tick price, and its token_limit is the allowance it grants. Both
-- kinds take their nonces from one sequence.
--
-- States: signed -> sent -> mined -> confirmed (CHAIN_CONFIRMATIONS blocks deep) -> settled; or
-- reverted (mined, failed: its gas is spent), replaced (the same nonce carried another of the
-- service's transactions), dropped (never mined; its nonce free again, or taken by someone else).
CREATE TABLE IF NOT EXISTS chain_transactions (
    id                       bigserial     PRIMARY KEY,
    kind                     text          NOT NULL DEFAULT 'swap'
                                 CHECK (kind IN ('swap', 'approve')),
    intent                   text          NOT NULL,
    grid_level               integer,
    side                     text          CHECK (side IN ('buy', 'sell')),
    eth_amount_wei           numeric(78,0),
    token_limit              numeric(78,0) NOT NULL,
    tick_price               double precision,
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
    last_error               text,
    CONSTRAINT chain_transactions_swap_fields CHECK (kind <> 'swap' OR (grid_level IS NOT NULL
        AND side IS NOT NULL AND eth_amount_wei IS NOT NULL AND tick_price IS NOT NULL))
);

-- Added after the first version, which knew only swaps: its rows become swaps, and the columns
-- only a swap fills may be empty for an approval (the constraint above keeps them filled for a
-- swap).
ALTER TABLE chain_transactions ADD COLUMN IF NOT EXISTS kind text NOT NULL DEFAULT 'swap'
    CHECK (kind IN ('swap', 'approve'));
ALTER TABLE chain_transactions ALTER COLUMN grid_level DROP NOT NULL,
    ALTER COLUMN side DROP NOT NULL,
    ALTER COLUMN eth_amount_wei DROP NOT NULL, ALTER COLUMN tick_price DROP NOT NULL;
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'chain_transactions_swap_fields'
                   AND conrelid = 'chain_transactions'::regclass) THEN
        ALTER TABLE chain_transactions ADD CONSTRAINT chain_transactions_swap_fields
            CHECK (kind <> 'swap' OR (grid_level IS NOT NULL AND side IS NOT NULL AND
                   eth_amount_wei IS NOT NULL AND tick_price IS NOT NULL));
    END IF;
END
$$;

-- One live transaction per nonce of an account and per intent: a replacement takes the nonce
-- only once the one it replaces is marked so, and a dropped one gives its nonce back.
CREATE UNIQUE INDEX IF NOT EXISTS chain_transactions_nonce_key
    ON chain_transactions (chain_id, from_address, nonce) WHERE state NOT IN ('replaced', 'dropped');
CREATE UNIQUE INDEX IF NOT EXISTS chain_transactions_intent_key
    ON chain_transactions (intent) WHERE state NOT IN ('replaced', 'dropped');
-- One approval of an account in flight at most: a second one, signed while the first is not yet
-- mined, could only be a fault (and would spend a nonce and gas for nothing).
CREATE UNIQUE INDEX IF NOT EXISTS chain_transactions_approval_in_flight_key
    ON chain_transactions (chain_id, from_address)
    WHERE kind = 'approve' AND state IN ('signed', 'sent', 'mined', 'confirmed');
CREATE INDEX IF NOT EXISTS chain_transactions_unfinished_idx
    ON chain_transactions (id) WHERE state IN ('signed', 'sent', 'mined', 'confirmed');

-- Why live trading stopped and waits for its operator: a stop-loss or take-profit reached
-- (`figure` the P&L in percent) or MAX_FAILED_TRADES_IN_ROW swaps in a row failed (`figure` how
-- many). Written by the leader, fenced, when trading stops; read at every start and every new
-- lead, so a restart, a crash or a failover stays stopped. `setting` is the limit's value when it
-- stopped: a start whose setting of that limit is another number (0, off, included) marks the
-- stop resumed (resumed_at, and why in resume_reason) and trades again. One stop in force per
-- limit; the rows stay as the history of the stops.
CREATE TABLE IF NOT EXISTS trading_stops (
    id            bigserial        PRIMARY KEY,
    limit_name    text             NOT NULL CHECK (limit_name IN ('STOP_LOSS_PERCENT',
                                       'TAKE_PROFIT_PERCENT', 'MAX_FAILED_TRADES_IN_ROW')),
    setting       double precision NOT NULL,
    figure        double precision NOT NULL,
    reason        text             NOT NULL,
    stopped_at    timestamptz      NOT NULL,
    resumed_at    timestamptz,
    resume_reason text
);

CREATE UNIQUE INDEX IF NOT EXISTS trading_stops_in_force_key
    ON trading_stops (limit_name) WHERE resumed_at IS NULL;

COMMIT;
