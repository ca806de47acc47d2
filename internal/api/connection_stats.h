// What the REST API server's connections are doing, for monitoring: a plain record with no
// dependency, so the metrics read it without taking in the server.
#pragma once

#include <cstdint>

namespace morva::api {

struct ConnectionStats {
  int open = 0;           // connections being served now
  int max = 0;            // the cap in force
  uint64_t rejected = 0;  // connections closed at once because the cap was reached
};

}  // namespace morva::api
