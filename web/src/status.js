// What the header and the banner say after one round of requests. A user must be able to tell
// apart: the API not answering, the API answering while its database is down, the API answering
// with an error, and the page failing to draw good answers (its own fault). No DOM here.

// A failed request: `unreachable` when no answer came at all, else the answer's HTTP status.
export class ApiError extends Error {
  constructor(message, { unreachable = false, status = 0 } = {}) {
    super(message);
    this.unreachable = unreachable;
    this.status = status;
  }
}

const retrying = 'showing the last answers and retrying…';

// health: the /health answer or null when it failed with `healthError`; error: the round's first
// failure (a request's ApiError or anything the drawing threw), null when all went well.
// Answers the header's two pills ({state, text}) and the banner's text (null: no banner).
export function statusView({ health, healthError = null, error = null }) {
  if ([healthError, error].some((e) => e?.status === 401)) {
    return {
      api: { state: 'bad', text: 'API token needed' },
      db: { state: 'loading', text: 'database unknown' },
      banner: 'The API asks for its token (API_TOKEN) and has not been given it; reload the page to enter it.',
    };
  }
  const unreachable = health == null || healthError?.unreachable || error?.unreachable;
  if (unreachable) {
    const why = ([healthError, error].find((e) => e?.unreachable) ?? healthError ?? error)?.message;
    return {
      api: { state: 'bad', text: 'API unreachable' },
      db: { state: 'loading', text: 'database unknown' },
      banner: `The API cannot be reached${why ? ` (${why})` : ''}; ${retrying}`,
    };
  }
  const connected = health.services?.database === 'connected';
  const view = {
    api: { state: 'ok', text: 'API online' },
    db: connected ? { state: 'ok', text: 'database connected' } : { state: 'bad', text: 'database disconnected' },
    banner: null,
  };
  if (error == null) return view;
  if (!connected) {
    view.banner = `The API answers but its database is disconnected (${error.message}); ${retrying}`;
  } else if (error instanceof ApiError) {
    view.banner = `The API answered with an error (${error.message}); ${retrying}`;
  } else {
    view.banner = `The page could not show the API's answers (${error.message}); ${retrying}`;
  }
  return view;
}

const botStates = {
  trading: { state: 'ok', text: 'bot trading' },
  waiting: { state: 'warn', text: 'bot waiting for a first grid' },
  stopped: { state: 'bad', text: 'bot stopped' },
  standby: { state: 'warn', text: 'standby: another instance trades' },
};

// The bot's state from the text of /metrics: 'standby' when the instance does not lead (its bot
// does not run; another instance trades), else the state="…" label of the morva_bot_state sample
// whose value is 1, or null when the service does not report one (older service, no metric).
export function botState(metricsText) {
  if (typeof metricsText !== 'string') return null;
  if (/^morva_leader\s+0(?:\.0*)?\s*$/m.test(metricsText)) return 'standby';
  for (const line of metricsText.split('\n')) {
    const m = /^morva_bot_state\{([^}]*)\}\s+(\S+)/.exec(line);
    if (!m || Number(m[2]) !== 1) continue;
    const label = /(?:^|,)\s*state="([^"]*)"/.exec(m[1]);
    if (label) return label[1];
  }
  return null;
}

// The header pill for a bot state (from botState); an unknown state is shown as it is named.
export function botView(state) {
  if (state == null) return null;
  return botStates[state] ?? { state: 'loading', text: `bot ${state}` };
}
