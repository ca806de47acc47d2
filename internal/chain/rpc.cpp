/*
 * Speaks JSON-RPC to an Ethereum node over HTTP and turns its answers into typed values. Each
 * public call builds its parameters and passes them to Request, which numbers and posts the body
 * and has DecodeAnswer check the envelope; Decoded then runs the decoder for that method. Failures
 * travel as a CallError, whose rpc part is set when the node itself answered with a JSON-RPC
 * error. Sizes and types in an answer are checked before use, and a null receipt or block is a
 * successful empty optional.
 */
#include "internal/chain/rpc.h"

#include <utility>

#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace morva::chain {
namespace {

// Counted in bytes of the node's text before escaping, so the printed form can be longer.
constexpr size_t kMaxMessageBytes = 512;
constexpr size_t kMaxLogs = 4096;
// The EVM has no log instruction with more than four topics.
constexpr size_t kMaxTopics = 4;
constexpr size_t kMaxFeeHistoryBlocks = 1024;

// An empty rpc says that the failure is not a JSON-RPC error from the node. Request relies on this
// to choose between the decoded error and the HTTP status.
std::unexpected<CallError> CallFail(Error error, std::optional<RpcError> rpc = std::nullopt) {
  return std::unexpected<CallError>(CallError{std::move(error), std::move(rpc)});
}

// Outside text for one log line: control characters escaped, cut when long.
std::string Printable(std::string_view text) {
  bool cut = text.size() > kMaxMessageBytes;
  // Cutting before escaping keeps an escape sequence from being split at the limit.
  std::string out = EscapeControl(text.substr(0, kMaxMessageBytes));
  if (cut) out += "...";
  return out;
}

// A missing member and a null one are the same failure here. The pointer refers into the object,
// which must outlive it; members that may be absent are tested with json::Find first.
Result<const json::Value*> Field(const json::Value& object, std::string_view key) {
  const json::Value* v = json::Find(object, key);
  if (v == nullptr || v->is_null()) return Fail(Errorf("no \"%s\"", std::string(key)));
  return v;
}

// The view refers to the string stored in the JSON value, so it must not outlive that value.
Result<std::string_view> StringField(const json::Value& object, std::string_view key) {
  MORVA_TRY(const json::Value* v, Field(object, key));
  if (!v->is_string()) return Fail(Errorf("\"%s\" is not a string", std::string(key)));
  return std::string_view(v->get_ref<const std::string&>());
}

template <typename T, typename Parse>
Result<T> ParsedField(const json::Value& object, std::string_view key, Parse parse) {
  MORVA_TRY(std::string_view text, StringField(object, key));
  auto value = parse(text);
  // Names the field in front of the parser's complaint, since the parser sees only the text.
  if (!value) return Fail(Error::Wrap("\"" + std::string(key) + "\"", value.error()));
  return *value;
}

Result<U256> QuantityField(const json::Value& o, std::string_view key) {
  return ParsedField<U256>(o, key, ParseQuantity);
}
Result<uint64_t> Quantity64Field(const json::Value& o, std::string_view key) {
  return ParsedField<uint64_t>(o, key, ParseQuantity64);
}
Result<Hash> HashField(const json::Value& o, std::string_view key) {
  return ParsedField<Hash>(o, key, ParseHash);
}

Result<U256> QuantityValue(const json::Value& v) {
  if (!v.is_string()) return Fail("quantity is not a string");
  return ParseQuantity(v.get_ref<const std::string&>());
}

Result<std::vector<U256>> QuantityArray(const json::Value& v, size_t max) {
  if (!v.is_array()) return Fail("not a list");
  // Checked before the reserve, so the node cannot make it allocate for an arbitrary count.
  if (v.size() > max) return Fail("list too long");
  std::vector<U256> out;
  out.reserve(v.size());
  for (const json::Value& item : v) {
    MORVA_TRY(U256 q, QuantityValue(item));
    out.push_back(q);
  }
  return out;
}

// Cannot fail: members that are missing or of the wrong type keep their defaults, so a badly
// formed error is still reported as an error.
RpcError DecodeRpcError(const json::Value& error) {
  RpcError out;
  if (!error.is_object()) {
    out.message = "malformed error member";
    return out;
  }
  if (const json::Value* code = json::Find(error, "code"); code != nullptr && code->is_number_integer())
    out.code = code->get<int64_t>();
  if (const json::Value* message = json::Find(error, "message"); message != nullptr && message->is_string())
    out.message = Printable(message->get_ref<const std::string&>());
  // The revert data is the member itself on most nodes, or nested one level ({"data": "0x..."}).
  const json::Value* data = json::Find(error, "data");
  // If the nested member is missing too, data becomes null and the string test below skips it.
  if (data != nullptr && data->is_object()) data = json::Find(*data, "data");
  if (data != nullptr && data->is_string()) {
    // Data that is not hex is dropped without a failure, which leaves the code and message to
    // describe the error.
    if (auto bytes = ParseHex(data->get_ref<const std::string&>()); bytes) {
      out.data = std::move(*bytes);
      out.revert_reason = abi::DecodeRevertReason(*out.data);
    }
  }
  return out;
}

// "execution reverted: <reason>" when the data says why; the node's own text otherwise.
std::string DescribeRpcError(const RpcError& e) {
  // The decoded reason wins over the message, so the same revert reads alike whatever wording the
  // node chose. The code is used only when there is neither reason nor message.
  if (e.revert_reason) return "execution reverted: " + *e.revert_reason;
  if (e.message.empty()) return Errorf("JSON-RPC error %d", static_cast<int>(e.code)).message();
  return e.message;
}

Result<uint64_t> AsQuantity64(const json::Value& v) {
  if (!v.is_string()) return Fail("not a quantity");
  return ParseQuantity64(v.get_ref<const std::string&>());
}

Result<U256> AsQuantity(const json::Value& v) { return QuantityValue(v); }

// Unset optional members are left out and not sent as zero or null. EstimateGas callers can thus
// omit the gas, and a read can omit the sender.
json::Value CallObject(const CallRequest& call) {
  json::Value o = json::Value::object();
  if (call.from) o["from"] = call.from->ToHex();
  if (call.to) o["to"] = call.to->ToHex();
  if (call.gas) o["gas"] = FormatQuantity(*call.gas);
  if (call.value) o["value"] = FormatQuantity(*call.value);
  o["data"] = ToHex(call.data);
  return o;
}

// Joins the two stages of a call. A failed request passes through unchanged, since Request has
// already put the method name in front, while a decoding failure gets the name here and carries no
// rpc part.
template <typename T, typename Decode>
RpcResult<T> Decoded(std::string_view method, RpcResult<json::Value> answer, Decode decode) {
  if (!answer) return std::unexpected(std::move(answer).error());
  Result<T> value = decode(*answer);
  if (!value) return CallFail(Error::Wrap(std::string(method) + ": bad answer", value.error()));
  return std::move(*value);
}

}  // namespace

// Keeps the scheme, the host and the port. The user part, path, query and fragment are dropped,
// because node addresses often carry access keys there. Text without a scheme or host gives a
// fixed placeholder and never the input itself.
std::string RedactEndpoint(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "(unparsable address)";
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  // The cut comes before the search for '@', so an '@' in a path or query is not taken for the end
  // of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // user:password@ comes before the host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return "(unparsable address)";
  return EscapeControl(scheme) + "://" + EscapeControl(rest);
}

// Checks the envelope in a fixed order: size, JSON, error member, id, result. The error is looked
// at before the id, so an error is reported even when its id is null or differs.
RpcResult<json::Value> DecodeAnswer(std::string_view body, uint64_t id, const RpcOptions& options) {
  // Tested before parsing, so an oversized body costs no parse.
  if (body.size() > options.max_answer_bytes) return CallFail(Error("answer is larger than the limit"));
  auto parsed = json::Parse(body);
  if (!parsed) return CallFail(Error::Wrap("answer is not JSON", parsed.error()));
  json::Value& root = *parsed;
  if (!root.is_object()) return CallFail(Error("answer is not a JSON-RPC object"));
  const json::Value* answer_id = json::Find(root, "id");
  // A node that cannot read the request answers with a null id and an error; that error is the
  // more useful report.
  const json::Value* error = json::Find(root, "error");
  if (error != nullptr && !error->is_null()) {
    // The text is made before rpc is moved into the failure, as it is read from the same object.
    RpcError rpc = DecodeRpcError(*error);
    std::string text = DescribeRpcError(rpc);
    return CallFail(Error(std::move(text)), std::move(rpc));
  }
  // The id must be the same unsigned number that was sent; the same digits as a string do not
  // match.
  if (answer_id == nullptr || !answer_id->is_number_unsigned() || answer_id->get<uint64_t>() != id)
    return CallFail(Error("answer is for another request (id does not match)"));
  json::Value* result = nullptr;
  // Only a missing member is an error. A null result is passed on, because DecodeReceipt and
  // DecodeBlock read it as "not there".
  if (auto it = root.find("result"); it != root.end()) result = &*it;
  if (result == nullptr) return CallFail(Error("answer has neither result nor error"));
  return std::move(*result);
}

Result<abi::EventLog> DecodeLog(const json::Value& log) {
  if (!log.is_object()) return Fail("log is not an object");
  abi::EventLog out;
  MORVA_TRY(out.address, ParsedField<Address>(log, "address", Address::Parse));
  MORVA_TRY(const json::Value* topics, Field(log, "topics"));
  // An empty list is accepted, so code that reads topics[0] has to test for it, as anonymous
  // events have no signature topic.
  if (!topics->is_array() || topics->size() > kMaxTopics) return Fail("\"topics\" is not a list of up to 4");
  for (const json::Value& topic : *topics) {
    if (!topic.is_string()) return Fail("a topic is not a string");
    MORVA_TRY(Hash h, ParseHash(topic.get_ref<const std::string&>()));
    out.topics.push_back(h);
  }
  MORVA_TRY(out.data, ParsedField<Bytes>(log, "data", [](std::string_view t) { return ParseHex(t); }));
  // Optional: when it is absent or null, log_index keeps its default. A value that is present must
  // still parse.
  if (const json::Value* index = json::Find(log, "logIndex"); index != nullptr && !index->is_null()) {
    MORVA_TRY(out.log_index, Quantity64Field(log, "logIndex"));
  }
  return out;
}

// The outer Result tells whether the answer could be read and the inner optional whether there is
// a receipt. Null means the node has none for this hash, which is normal while a transaction
// waits.
Result<std::optional<Receipt>> DecodeReceipt(const json::Value& result) {
  if (result.is_null()) return std::optional<Receipt>();
  if (!result.is_object()) return Fail("receipt is not an object");
  Receipt r;
  MORVA_TRY(r.transaction_hash, HashField(result, "transactionHash"));
  MORVA_TRY(r.status, Quantity64Field(result, "status"));
  // 1 is success and 0 a reverted transaction. Any other value fails the decoding, so it cannot be
  // mistaken for either.
  if (r.status > 1) return Fail("receipt status is neither 0 nor 1");
  MORVA_TRY(r.block_number, Quantity64Field(result, "blockNumber"));
  MORVA_TRY(r.block_hash, HashField(result, "blockHash"));
  MORVA_TRY(r.gas_used, Quantity64Field(result, "gasUsed"));
  MORVA_TRY(r.effective_gas_price, QuantityField(result, "effectiveGasPrice"));
  MORVA_TRY(const json::Value* logs, Field(result, "logs"));
  if (!logs->is_array()) return Fail("\"logs\" is not a list");
  if (logs->size() > kMaxLogs) return Fail("receipt has too many logs");
  for (const json::Value& log : *logs) {
    // One unreadable log fails the whole receipt, so a caller never works from a partial list of
    // events.
    auto decoded = DecodeLog(log);
    if (!decoded) return Fail(Error::Wrap("log", decoded.error()));
    r.logs.push_back(std::move(*decoded));
  }
  return std::optional<Receipt>(std::move(r));
}

// As with receipts, null is an empty optional and not an error. The number and timestamp are
// required.
Result<std::optional<Block>> DecodeBlock(const json::Value& result) {
  if (result.is_null()) return std::optional<Block>();
  if (!result.is_object()) return Fail("block is not an object");
  Block b;
  MORVA_TRY(b.number, Quantity64Field(result, "number"));
  // A pending block has no hash yet, so null is accepted and the default stays.
  if (const json::Value* hash = json::Find(result, "hash"); hash != nullptr && !hash->is_null()) {
    MORVA_TRY(b.hash, HashField(result, "hash"));
  }
  // Blocks from before EIP-1559 have no base fee. The optional stays empty then, which keeps
  // "none" apart from a fee of zero.
  if (const json::Value* fee = json::Find(result, "baseFeePerGas"); fee != nullptr && !fee->is_null()) {
    MORVA_TRY(b.base_fee_per_gas, QuantityField(result, "baseFeePerGas"));
  }
  MORVA_TRY(b.timestamp, Quantity64Field(result, "timestamp"));
  return std::optional<Block>(std::move(b));
}

Result<FeeHistory> DecodeFeeHistory(const json::Value& result) {
  if (!result.is_object()) return Fail("fee history is not an object");
  FeeHistory h;
  MORVA_TRY(h.oldest_block, Quantity64Field(result, "oldestBlock"));
  MORVA_TRY(const json::Value* base, Field(result, "baseFeePerGas"));
  // One more entry than blocks is allowed, because the node adds the base fee of the block after
  // the newest. A request for 2 blocks gives 3 fees.
  auto base_fees = QuantityArray(*base, kMaxFeeHistoryBlocks + 1);
  if (!base_fees) return Fail(Error::Wrap("\"baseFeePerGas\"", base_fees.error()));
  h.base_fee_per_gas = std::move(*base_fees);
  MORVA_TRY(const json::Value* ratios, Field(result, "gasUsedRatio"));
  if (!ratios->is_array() || ratios->size() > kMaxFeeHistoryBlocks) return Fail("\"gasUsedRatio\" is not a list");
  for (const json::Value& ratio : *ratios) {
    if (!ratio.is_number()) return Fail("a gas used ratio is not a number");
    h.gas_used_ratio.push_back(ratio.get<double>());
  }
  // Rewards may be absent, in which case h.reward stays empty.
  if (const json::Value* reward = json::Find(result, "reward"); reward != nullptr && !reward->is_null()) {
    if (!reward->is_array() || reward->size() > kMaxFeeHistoryBlocks) return Fail("\"reward\" is not a list");
    for (const json::Value& block : *reward) {
      // The inner list holds one value per requested percentile, so more than 100 percentiles
      // would make the answer unreadable here.
      auto rewards = QuantityArray(block, 100);
      if (!rewards) return Fail(Error::Wrap("\"reward\"", rewards.error()));
      h.reward.push_back(std::move(*rewards));
    }
  }
  return h;
}

// The HTTP client gets the same body limit that DecodeAnswer applies. The id counter sits behind a
// shared pointer, which lets the const Request advance it and makes clients that share the pointer
// draw from one sequence.
RpcClient::RpcClient(std::string endpoint, RpcOptions options)
    : endpoint_(std::move(endpoint)),
      options_(options),
      http_(http::ClientOptions{.timeout = options.timeout, .max_body_bytes = options.max_answer_bytes}),
      next_id_(std::make_shared<std::atomic<uint64_t>>(1)) {}

std::string RpcClient::Redacted() const { return RedactEndpoint(endpoint_); }

// Each failure leaves here with the method name in front. The endpoint itself is not added to the
// text; Redacted gives the form meant for display.
RpcResult<json::Value> RpcClient::Request(const Context& ctx, std::string_view method, json::Value params) const {
  const std::string name(method);
  auto fail = [&](const Error& cause) { return CallFail(Error::Wrap(name, cause)); };
  // The atomic increment gives concurrent calls different ids, which DecodeAnswer needs to match
  // an answer to its request.
  const uint64_t id = next_id_->fetch_add(1);
  json::Value body = json::Value::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  body["method"] = name;
  body["params"] = std::move(params);

  auto request = http::NewRequest("POST", endpoint_, json::Encode(body, {.escape_html = false}));
  if (!request) return fail(Error::Wrap("node address", request.error()));
  request->headers.Add("Content-Type", "application/json");

  auto response = http_.Do(ctx, *request);
  if (!response) return fail(response.error());
  // Handled before the body is decoded, so a redirect is reported as such and not as a bad answer.
  if (response->status >= 300 && response->status < 400)
    return fail(Errorf("node answered with a redirect (status %d), which is not followed", response->status));

  // The body is decoded before the status is judged, or a revert sent with status 400 or 500 would
  // lose its reason.
  auto answer = DecodeAnswer(response->body, id, options_);
  if (!answer) {
    // A JSON-RPC error is worth more than the status it came with (some nodes send 400 or 500
    // with one); any other failure on a non-200 answer is reported as the status.
    if (!answer.error().rpc && response->status != 200)
      return fail(Errorf("node answered with status %d", response->status));
    // The rpc part is carried along with the wrapped text, so callers can still read the code,
    // data and revert reason as fields.
    return CallFail(Error::Wrap(name, answer.error().error), std::move(answer.error().rpc));
  }
  // A well-formed result is refused too when the status is not 200.
  if (response->status != 200) return fail(Errorf("node answered with status %d", response->status));
  return answer;
}

RpcResult<uint64_t> RpcClient::ChainId(const Context& ctx) const {
  return Decoded<uint64_t>("eth_chainId", Request(ctx, "eth_chainId", json::Value::array()), AsQuantity64);
}

RpcResult<uint64_t> RpcClient::BlockNumber(const Context& ctx) const {
  return Decoded<uint64_t>("eth_blockNumber", Request(ctx, "eth_blockNumber", json::Value::array()), AsQuantity64);
}

// The count is the account's next nonce. With the pending tag it also takes in transactions the
// node holds but has not mined, which matters when several are sent in a row.
RpcResult<uint64_t> RpcClient::GetTransactionCount(const Context& ctx, const Address& account,
                                                   const BlockTag& block) const {
  return Decoded<uint64_t>("eth_getTransactionCount",
                           Request(ctx, "eth_getTransactionCount", json::Value::array({account.ToHex(), block.text()})),
                           AsQuantity64);
}

// Read as 256 bits because 64 bits of wei end at about 18.4 ether.
RpcResult<U256> RpcClient::GetBalance(const Context& ctx, const Address& account, const BlockTag& block) const {
  return Decoded<U256>("eth_getBalance",
                       Request(ctx, "eth_getBalance", json::Value::array({account.ToHex(), block.text()})), AsQuantity);
}

// Runs the call against the state at the given block without sending a transaction. A revert is
// not return data: it arrives as a CallError with rpc set.
RpcResult<Bytes> RpcClient::Call(const Context& ctx, const CallRequest& call, const BlockTag& block) const {
  return Decoded<Bytes>("eth_call", Request(ctx, "eth_call", json::Value::array({CallObject(call), block.text()})),
                        [](const json::Value& v) -> Result<Bytes> {
                          if (!v.is_string()) return Fail("return data is not a string");
                          return ParseHex(v.get_ref<const std::string&>());
                        });
}

// No block is sent, so the node picks the state it estimates against. A call that would revert
// fails here with the reason, before any gas is spent.
RpcResult<uint64_t> RpcClient::EstimateGas(const Context& ctx, const CallRequest& call) const {
  return Decoded<uint64_t>("eth_estimateGas", Request(ctx, "eth_estimateGas", json::Value::array({CallObject(call)})),
                           AsQuantity64);
}

RpcResult<FeeHistory> RpcClient::GetFeeHistory(const Context& ctx, uint64_t block_count, const BlockTag& newest,
                                               const std::vector<double>& reward_percentiles) const {
  // Each percentile adds one column to the reward rows: with {50}, each block's row holds its
  // median tip.
  json::Value percentiles = json::Value::array();
  for (double p : reward_percentiles) percentiles.push_back(p);
  return Decoded<FeeHistory>(
      "eth_feeHistory",
      Request(ctx, "eth_feeHistory", json::Value::array({FormatQuantity(block_count), newest.text(), percentiles})),
      DecodeFeeHistory);
}

RpcResult<U256> RpcClient::MaxPriorityFeePerGas(const Context& ctx) const {
  return Decoded<U256>("eth_maxPriorityFeePerGas", Request(ctx, "eth_maxPriorityFeePerGas", json::Value::array()),
                       AsQuantity);
}

// The hash is the one the node reports and is not compared here with the raw bytes. Success means
// that the node took the transaction, not that it was mined; GetTransactionReceipt tells that.
RpcResult<Hash> RpcClient::SendRawTransaction(const Context& ctx, ByteView raw) const {
  return Decoded<Hash>("eth_sendRawTransaction",
                       Request(ctx, "eth_sendRawTransaction", json::Value::array({ToHex(raw)})),
                       [](const json::Value& v) -> Result<Hash> {
                         if (!v.is_string()) return Fail("hash is not a string");
                         return ParseHash(v.get_ref<const std::string&>());
                       });
}

// Asks once and does not wait. An empty optional is the signal to ask again later.
RpcResult<std::optional<Receipt>> RpcClient::GetTransactionReceipt(const Context& ctx, const Hash& tx_hash) const {
  return Decoded<std::optional<Receipt>>(
      "eth_getTransactionReceipt", Request(ctx, "eth_getTransactionReceipt", json::Value::array({ToHex(tx_hash)})),
      DecodeReceipt);
}

// The false asks for transaction hashes in place of full transaction objects, which keeps the
// answer small; DecodeBlock reads neither.
RpcResult<std::optional<Block>> RpcClient::GetBlockByNumber(const Context& ctx, const BlockTag& block) const {
  return Decoded<std::optional<Block>>(
      "eth_getBlockByNumber", Request(ctx, "eth_getBlockByNumber", json::Value::array({block.text(), false})),
      DecodeBlock);
}

}  // namespace morva::chain
