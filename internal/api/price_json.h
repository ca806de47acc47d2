// The compact price record the charts read, {"t": milliseconds since the epoch, "p": USD per
// ETH}, written straight to JSON text: a full trading day is thousands of them, and building a
// JSON value for each first costs more than the database takes to send them. The text is the
// one json::Encode gives for the same record.
#pragma once

#include <string>
#include <vector>

#include "internal/models/models.h"

namespace morva::api {

// One record; the sub-millisecond part of the time is dropped.
std::string PriceJSON(const models::PricePoint& p);
// A list of records, [] for none.
std::string PriceListJSON(const std::vector<models::PricePoint>& prices);

}  // namespace morva::api
