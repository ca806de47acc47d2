// The REST API alone over a database, for load measurements: the same server and stores the
// service runs, without the bot and the scheduler, so the figures are the API's own.
//
//   bench_api_server DSN PORT [IO_THREADS [POLL_US]]
//
// IO_THREADS overrides the server's I/O thread count (0 keeps it), POLL_US the time an I/O
// thread polls before it sleeps, for trying other settings.
// Serves until SIGINT or SIGTERM, then shuts down with a 5-second deadline.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/api/server.h"
#include "internal/db/connection.h"
#include "internal/platform/allocator.h"
#include "internal/platform/log.h"

int main(int argc, char** argv) {
  using namespace morva;
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s DSN PORT [IO_THREADS [POLL_US]]\n", argv[0]);
    return 2;
  }
  KeepFreedMemory();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto pool = db::Connect(argv[1]);
  if (!pool) {
    log::Eprintf("[DB] Connection failed: %s\n", pool.error().message());
    return 1;
  }
  api::HttpServerOptions options;
  // The load comes from one loopback address over many long-lived connections: none of the
  // per-client bounds is what is measured.
  options.loopback_room = options.max_connections = 1 << 16;
  options.max_requests_per_connection = 0;
  options.max_connection_age = std::chrono::seconds(0);
  if (argc >= 4) options.io_threads = std::atoi(argv[3]);
  if (argc == 5) options.poll_before_sleep = std::chrono::microseconds(std::atoi(argv[4]));
  auto loops = api::NewLoopPool(**pool, options);
  auto server = api::NewServer(*pool, loops, repository::NewStores(*pool, loops),
                               std::atoi(argv[2]), options);
  std::thread serving([&] {
    Status st = server->Start();
    if (!st && !st.error().Is(api::kServerClosed)) {
      log::Eprintf("[API] Server error: %s\n", st.error().message());
      log::ExitNow(1);
    }
  });

  int sig = 0;
  sigwait(&signals, &sig);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (Status st = server->Shutdown(ctx); !st) {
    log::Eprintf("[API] Shutdown error: %s\n", st.error().message());
  }
  cancel();
  serving.join();
  server.reset();
  db::Close();
  return 0;
}
