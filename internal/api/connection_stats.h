// What the REST API server's connections are doing, for monitoring: a plain record with no
// dependency, so the metrics read it without taking in the server.
#pragma once

#include <cstdint>

namespace morva::api {

struct ConnectionStats {
  int open = 0;           // connections being served now
  int max = 0;            // the cap in force
  uint64_t rejected = 0;  // connections closed at once because the cap was reached
  // Closed at once because their client held as many connections as it may.
  uint64_t client_rejected = 0;
  // Closed after an answer (or idle) because of their age, or of their number of requests.
  uint64_t ended_by_age = 0;
  uint64_t ended_by_requests = 0;
};

}  // namespace morva::api
