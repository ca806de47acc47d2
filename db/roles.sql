-- Database roles for the grid trader, with no more rights than each needs. Apply it after
-- db/schema.sql, as a role that may create roles (the superuser, or the tables' owner with
-- CREATEROLE), in the service's database:
--
--   psql -d morva -f db/roles.sql
--
-- then give each role that logs in a password inside psql, where it never reaches a command
-- line, a shell history or the process list:
--
--   \password morva_trader
--   \password morva_reader
--
-- Applying it again changes nothing. The tables stay their owner's: neither role can drop,
-- alter or empty them, nor create anything, so a service that is taken over can at worst write
-- rows, never destroy the history.

DO $$
BEGIN
  -- The trading service: reads every table, adds rows and updates the ones it moves on (the
  -- active grid, the lead, a signed transaction's state). It never deletes.
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'morva_trader') THEN
    CREATE ROLE morva_trader LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT;
  END IF;
  -- An instance that only serves the API (and the dashboard): reads, nothing else. Started with
  -- it, the service stands by for good and never tries to trade.
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'morva_reader') THEN
    CREATE ROLE morva_reader LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT;
  END IF;
  EXECUTE format('GRANT CONNECT ON DATABASE %I TO morva_trader, morva_reader', current_database());
END
$$;

-- Nothing may be created in the schema but by its owner (PostgreSQL 15 already denies PUBLIC
-- this; older servers granted it).
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO morva_trader, morva_reader;

GRANT SELECT, INSERT, UPDATE ON
    price_history, trade_history, support_resistance_history, grid_state, service_leader,
    chain_transactions, trading_stops, grid_state_snapshot
  TO morva_trader;
-- A paper trade's entry is written once and never changed.
GRANT SELECT, INSERT ON paper_trade TO morva_trader;
-- The bigserial ids: nextval needs USAGE on each table's sequence.
GRANT USAGE ON SEQUENCE
    price_history_id_seq, trade_history_id_seq, support_resistance_history_id_seq,
    grid_state_id_seq, chain_transactions_id_seq, trading_stops_id_seq, paper_trade_list_seq
  TO morva_trader;

GRANT SELECT ON
    price_history, trade_history, support_resistance_history, grid_state, service_leader,
    chain_transactions, trading_stops, paper_trade, grid_state_snapshot
  TO morva_reader;
