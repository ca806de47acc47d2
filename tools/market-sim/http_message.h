// The simulator's endpoints take the HTTP core's request and answer with its reply
// (internal/httpcore/message.h); these build the JSON answers they give.
#pragma once

#include <string_view>

#include "internal/httpcore/message.h"
#include "internal/platform/json.h"

namespace morva::marketsim {

using httpcore::Reply;
using httpcore::Request;

Reply JsonResponse(int status, const json::Value& value);
// {"error": message}
Reply ErrorResponse(int status, std::string_view message);

}  // namespace morva::marketsim
