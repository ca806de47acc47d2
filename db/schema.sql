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
    list_id    bigint  NOT NULL,
    seq        integer NOT NULL,
    trade      jsonb   NOT NULL,
    known      boolean,
    buys       integer,
    sells      integer,
    at_ns      bigint,
    eth_after  double precision,
    usdc_after double precision,
    PRIMARY KEY (list_id, seq)
);

-- What the wallet routes answer from without reading the list, kept beside each entry as the
-- entry is written (see paper_trade_facts below): `buys` and `sells` count the readable trades
-- of entries 0 to seq, `known` says that every one of them could be judged here (NULL: not yet
-- worked out, as for rows an older version wrote), and at_ns, eth_after and usdc_after are the
-- instant in nanoseconds since the epoch and the balances the trade left (at_ns NULL for an
-- entry that is no readable trade or has no readable time).
ALTER TABLE paper_trade ADD COLUMN IF NOT EXISTS known boolean;
ALTER TABLE paper_trade ADD COLUMN IF NOT EXISTS buys integer;
ALTER TABLE paper_trade ADD COLUMN IF NOT EXISTS sells integer;
ALTER TABLE paper_trade ADD COLUMN IF NOT EXISTS at_ns bigint;
ALTER TABLE paper_trade ADD COLUMN IF NOT EXISTS eth_after double precision;
ALTER TABLE paper_trade ADD COLUMN IF NOT EXISTS usdc_after double precision;

-- One entry read as the service reads a stored trade: an object whose members, where present
-- and not null, are of their kind (id and gridLevel whole numbers, timestamp and side strings,
-- the amounts numbers, balanceAfter an object of eth and usdc); anything else makes it no
-- readable trade. `buy` is a side of exactly "buy". The time is RFC 3339 ("T", "t" or a blank
-- between date and time; up to nine fractional digits used; "Z", "z" or an offset of at most
-- 23:59), within the years a signed 64-bit count of nanoseconds holds. Where the service could
-- read an entry otherwise than these rules can tell (a member it does not know, a nested array
-- or object, a number too long to be sure of its reading), `known` is false and the routes read
-- the whole list as before.
CREATE OR REPLACE FUNCTION paper_trade_facts(t jsonb, OUT known boolean, OUT readable boolean,
                                             OUT buy boolean, OUT at_ns bigint,
                                             OUT eth double precision, OUT usdc double precision)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    k      text;
    v      jsonb;
    kind   text;
    bad    boolean := false;
    unsure boolean := false;
    bal    jsonb;
    m      text[];
    y int; mo int; d int; h int; mi int; s int; oh int; om int; last int;
    yy int; era int; yoe int; doe int; days bigint;
    secs numeric;
    ns   numeric;
BEGIN
    known := true; readable := false; buy := false;
    IF jsonb_typeof(t) IS DISTINCT FROM 'object' THEN RETURN; END IF;
    FOR k, v IN SELECT * FROM jsonb_each(t) LOOP
        kind := jsonb_typeof(v);
        IF kind = 'null' THEN CONTINUE; END IF;
        IF k IN ('id', 'gridLevel') THEN
            IF kind = 'number' THEN
                unsure := unsure OR v::text !~ '^-?[0-9]{1,18}$';
            ELSIF kind IN ('array', 'object') THEN unsure := true;
            ELSE bad := true;
            END IF;
        ELSIF k IN ('timestamp', 'side') THEN
            IF kind IN ('array', 'object') THEN unsure := true;
            ELSIF kind <> 'string' THEN bad := true;
            END IF;
        ELSIF k IN ('triggerPrice', 'executionPrice', 'ethAmount', 'usdcAmount',
                    'slippagePercent', 'gasCost') THEN
            IF kind = 'number' THEN
                unsure := unsure OR length(v::text) > 40
                          OR v::text !~ '^-?[0-9]+(\.[0-9]+)?$';
            ELSIF kind IN ('array', 'object') THEN unsure := true;
            ELSE bad := true;
            END IF;
        ELSIF k = 'balanceAfter' THEN
            IF kind = 'object' THEN
                bal := v;
            ELSIF kind = 'array' THEN unsure := true;
            ELSE bad := true;
            END IF;
        ELSE
            unsure := true;
        END IF;
    END LOOP;
    IF bal IS NOT NULL THEN
        FOR k, v IN SELECT * FROM jsonb_each(bal) LOOP
            kind := jsonb_typeof(v);
            IF kind = 'null' THEN CONTINUE; END IF;
            IF k NOT IN ('eth', 'usdc') OR kind IN ('array', 'object') THEN
                unsure := true;
            ELSIF kind <> 'number' THEN
                bad := true;
            ELSE
                unsure := unsure OR length(v::text) > 40
                          OR v::text !~ '^-?[0-9]+(\.[0-9]+)?$';
            END IF;
        END LOOP;
    END IF;
    IF unsure THEN known := false; RETURN; END IF;
    IF bad THEN RETURN; END IF;

    readable := true;
    buy := COALESCE(jsonb_typeof(t -> 'side') = 'string' AND t ->> 'side' = 'buy', false);
    eth := 0; usdc := 0;
    IF jsonb_typeof(bal -> 'eth') = 'number' THEN eth := (bal ->> 'eth')::double precision; END IF;
    IF jsonb_typeof(bal -> 'usdc') = 'number' THEN
        usdc := (bal ->> 'usdc')::double precision;
    END IF;

    IF jsonb_typeof(t -> 'timestamp') IS DISTINCT FROM 'string' THEN RETURN; END IF;
    m := regexp_match(t ->> 'timestamp',
        '^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})'
        '(\.[0-9]+)?([Zz]|([+-])([0-9]{2}):([0-9]{2}))$');
    IF m IS NULL THEN RETURN; END IF;
    y := m[1]::int; mo := m[2]::int; d := m[3]::int;
    h := m[4]::int; mi := m[5]::int; s := m[6]::int;
    oh := COALESCE(m[10]::int, 0); om := COALESCE(m[11]::int, 0);
    IF mo < 1 OR mo > 12 OR d < 1 OR h > 23 OR mi > 59 OR s > 60 OR oh > 23 OR om > 59 THEN
        RETURN;
    END IF;
    last := CASE WHEN mo = 2 THEN
                     CASE WHEN y % 4 = 0 AND (y % 100 <> 0 OR y % 400 = 0) THEN 29 ELSE 28 END
                 WHEN mo IN (4, 6, 9, 11) THEN 30 ELSE 31 END;
    IF d > last THEN RETURN; END IF;
    -- Days since 1970-01-01 in the proleptic Gregorian calendar (the civil-from-days inverse).
    yy := y - CASE WHEN mo <= 2 THEN 1 ELSE 0 END;
    era := (CASE WHEN yy >= 0 THEN yy ELSE yy - 399 END) / 400;
    yoe := yy - era * 400;
    doe := yoe * 365 + yoe / 4 - yoe / 100
           + (153 * (mo + CASE WHEN mo > 2 THEN -3 ELSE 9 END) + 2) / 5 + d - 1;
    days := era::bigint * 146097 + doe - 719468;
    secs := days * 86400 + h * 3600 + mi * 60 + s
            - CASE WHEN m[9] = '-' THEN -1 ELSE 1 END * (oh * 3600 + om * 60);
    secs := secs * 1000000000;
    IF secs < -9223372036854775808 OR secs > 9223372036854775807 THEN RETURN; END IF;
    ns := secs + COALESCE(rpad(substr(m[7], 2, 9), 9, '0')::numeric, 0);
    IF ns < -9223372036854775808 OR ns > 9223372036854775807 THEN RETURN; END IF;
    at_ns := ns::bigint;
END
$$;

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

-- The facts of entries written before they were kept (by the move above or an older version),
-- worked out for every list that has such an entry; a list whose facts are all there is left
-- alone, so applying the file again changes nothing.
WITH lists AS (
    SELECT DISTINCT list_id FROM paper_trade WHERE known IS NULL
), facts AS (
    SELECT p.list_id, p.seq,
           bool_and(f.known) OVER w AS known,
           count(*) FILTER (WHERE f.readable AND f.buy) OVER w AS buys,
           count(*) FILTER (WHERE f.readable AND NOT f.buy) OVER w AS sells,
           f.at_ns, f.eth, f.usdc
    FROM paper_trade p JOIN lists USING (list_id)
         CROSS JOIN LATERAL paper_trade_facts(p.trade) f
    WINDOW w AS (PARTITION BY p.list_id ORDER BY p.seq)
)
UPDATE paper_trade p
SET known = f.known, buys = f.buys, sells = f.sells, at_ns = f.at_ns, eth_after = f.eth,
    usdc_after = f.usdc
FROM facts f
WHERE p.list_id = f.list_id AND p.seq = f.seq;

-- The history routes read a list's balances by time.
CREATE INDEX IF NOT EXISTS paper_trade_at_idx
    ON paper_trade (list_id, at_ns, seq) INCLUDE (eth_after, usdc_after)
    WHERE at_ns IS NOT NULL;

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
-- A transaction left unmined too long is replaced: a new row of the same kind, intent and nonce,
-- with higher fees, stored in the transaction that marks the old one replaced. Until one of them
-- is mined either may be, so the replaced rows of an unfinished nonce are watched too; the one
-- mined becomes the live row again and the others stay replaced.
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
CREATE INDEX IF NOT EXISTS chain_transactions_replaced_idx
    ON chain_transactions (chain_id, from_address, nonce) WHERE state = 'replaced';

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
