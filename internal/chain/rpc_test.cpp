// The JSON-RPC client against a scripted node on loopback: requests as sent, answers decoded,
// errors kept with their code and revert reason, malformed answers refused.
#include "internal/chain/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/testing/fake_http_server.h"

namespace morva::chain {
namespace {

using ::testing::HasSubstr;
using morva::testing::FakeHttpServer;
using morva::testing::FakeResponse;
using morva::testing::RecordedRequest;
using namespace std::chrono_literals;

// The endpoint carries a key in its path, as hosted nodes' addresses do.
constexpr const char* kPath = "/v3/SECRETKEY123";

std::string Word(std::string_view hex) { return std::string(64 - hex.size(), '0') + std::string(hex); }

// Answers every request with `member` (a "result" or "error" member's text) under the request's id.
void Answer(FakeHttpServer& server, std::string member, int status = 200) {
  server.HandleFunc(kPath, [member, status](const RecordedRequest& request) {
    auto body = json::Parse(request.body);
    std::string id = body ? json::Encode((*body)["id"]) : "null";
    return FakeResponse::Json(status, R"({"jsonrpc":"2.0","id":)" + id + "," + member + "}");
  });
}

json::Value LastRequest(const FakeHttpServer& server) {
  auto requests = server.RequestsTo(kPath);
  return requests.empty() ? json::Value() : *json::Parse(requests.back().body);
}

// A caller whose errors are plain Errors hands a CallError on with MORVA_TRY.
Result<uint64_t> NextBlock(const RpcClient& client, const Context& ctx) {
  MORVA_TRY(uint64_t n, client.BlockNumber(ctx));
  return n + 1;
}

class RpcTest : public ::testing::Test {
 protected:
  FakeHttpServer server_;
  RpcClient client_{server_.URL() + kPath, RpcOptions{.timeout = 5000ms}};
  Context ctx_ = Context::Background();
  Address me_ = *Address::Parse("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
};

TEST_F(RpcTest, SendsJsonRpcAndReadsQuantities) {
  Answer(server_, R"("result":"0x7a69")");
  auto chain_id = client_.ChainId(ctx_);
  ASSERT_TRUE(chain_id.has_value()) << chain_id.error().message();
  EXPECT_EQ(*chain_id, 31337u);
  auto requests = server_.RequestsTo(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
  json::Value sent = LastRequest(server_);
  EXPECT_EQ(sent["jsonrpc"], "2.0");
  EXPECT_EQ(sent["method"], "eth_chainId");
  EXPECT_EQ(sent["params"], json::Value::array());

  // A balance beyond 64 bits and beyond a double's exact range stays exact.
  Answer(server_, R"("result":"0x1000000000000000000000001")");
  EXPECT_EQ(*client_.GetBalance(ctx_, me_, BlockTag::Latest()), (U256(1) << 96) + 1);
  EXPECT_EQ(LastRequest(server_)["params"], json::Parse(R"(["0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","latest"])").value());

  Answer(server_, R"("result":"0x5")");
  EXPECT_EQ(*NextBlock(client_, ctx_), 6u);
  EXPECT_EQ(*client_.GetTransactionCount(ctx_, me_, BlockTag::Pending()), 5u);
  EXPECT_EQ(LastRequest(server_)["params"][1], "pending");

  CallRequest call{.from = me_, .to = me_, .value = U256(10), .data = {0x31, 0x3c}, .gas = std::nullopt};
  Answer(server_, R"("result":"0x5208")");
  EXPECT_EQ(*client_.EstimateGas(ctx_, call), 21000u);
  EXPECT_EQ(LastRequest(server_)["params"][0],
            json::Parse(R"({"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","to":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","value":"0xa","data":"0x313c"})").value());

  Answer(server_, R"("result":"0x)" + Word("6") + R"(")");
  auto returned = client_.Call(ctx_, call, BlockTag::Number(255));
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(*abi::DecodeDecimals(*returned), 6);
  EXPECT_EQ(LastRequest(server_)["params"][1], "0xff");

  Answer(server_, R"("result":"0x)" + std::string(64, 'a') + R"(")");
  auto sent_hash = client_.SendRawTransaction(ctx_, Bytes{0x02, 0xc0});
  ASSERT_TRUE(sent_hash.has_value());
  EXPECT_EQ(ToHexNoPrefix(*sent_hash), std::string(64, 'a'));
  EXPECT_EQ(LastRequest(server_)["params"][0], "0x02c0");
}

TEST_F(RpcTest, ReceiptsBlocksAndFeeHistory) {
  const std::string tx = "0x" + std::string(64, '1');
  const std::string block = "0x" + std::string(64, '2');
  const std::string pair = "0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc";
  Answer(server_, R"("result":null)");
  auto pending = client_.GetTransactionReceipt(ctx_, *ParseHash(tx));
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  EXPECT_FALSE(pending->has_value());  // not mined yet: no receipt, no error

  Answer(server_, R"("result":{"transactionHash":")" + tx + R"(","status":"0x1","blockNumber":"0x10","blockHash":")" +
                      block + R"(","gasUsed":"0x1d4c0","effectiveGasPrice":"0x3b9aca07","cumulativeGasUsed":"0x1",
      "logs":[{"address":")" + pair + R"(","topics":[")" + ToHex(abi::SwapTopic()) + R"(","0x)" + Word("1") +
                      R"(","0x)" + Word(me_.ToHex().substr(2)) + R"("],"data":"0x)" + Word("0") + Word("de0b6b3a7640000") +
                      Word("b2d05e00") + Word("0") + R"(","logIndex":"0x3","removed":false}]})");
  auto mined = client_.GetTransactionReceipt(ctx_, *ParseHash(tx));
  ASSERT_TRUE(mined.has_value()) << mined.error().message();
  ASSERT_TRUE(mined->has_value());
  const Receipt& r = **mined;
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.block_number, 16u);
  EXPECT_EQ(ToHex(r.block_hash), block);
  EXPECT_EQ(r.gas_used, 120000u);
  EXPECT_EQ(r.effective_gas_price, 1000000007);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0].log_index, 3u);
  auto swap = abi::DecodeSwap(r.logs[0]);
  ASSERT_TRUE(swap.has_value()) << swap.error().message();
  EXPECT_EQ(swap->to, me_);
  EXPECT_EQ(swap->amount0_out, 3000000000);

  Answer(server_, R"("result":{"number":"0x10","hash":")" + block +
                      R"(","baseFeePerGas":"0x7","timestamp":"0x65f0a1b2","transactions":[]})");
  auto b = client_.GetBlockByNumber(ctx_, BlockTag::Latest());
  ASSERT_TRUE(b.has_value() && b->has_value()) << (b ? "null block" : b.error().message());
  EXPECT_EQ((*b)->number, 16u);
  EXPECT_EQ((*b)->base_fee_per_gas, U256(7));
  EXPECT_EQ((*b)->timestamp, 0x65f0a1b2u);
  EXPECT_EQ(LastRequest(server_)["params"], json::Parse(R"(["latest",false])").value());

  Answer(server_, R"("result":{"oldestBlock":"0xe","baseFeePerGas":["0x7","0x8","0x9"],"gasUsedRatio":[0.5,0.25],
      "reward":[["0x1","0x2"],["0x3","0x4"]]})");
  auto fees = client_.GetFeeHistory(ctx_, 2, BlockTag::Latest(), {25, 75});
  ASSERT_TRUE(fees.has_value()) << fees.error().message();
  EXPECT_EQ(fees->oldest_block, 14u);
  EXPECT_EQ(fees->base_fee_per_gas.back(), 9);
  EXPECT_EQ(fees->reward[1][0], 3);
  EXPECT_EQ(LastRequest(server_)["params"], json::Parse(R"(["0x2","latest",[25.0,75.0]])").value());
}

std::string ErrorData(std::string_view text) {
  std::string body = ToHexNoPrefix(AsBytes(text));
  body.append((64 - body.size() % 64) % 64, '0');
  return "0x08c379a0" + Word("20") + Word(FormatQuantity(text.size()).substr(2)) + body;
}

TEST_F(RpcTest, NodeErrorsKeepCodeMessageAndRevertReason) {
  const std::string reason = "UniswapV2Router: EXCESSIVE_INPUT_AMOUNT";
  struct Case {
    const char* name;
    std::string member;
    int status;
    std::string message;
    int64_t code;
    bool has_reason;
  } cases[] = {
      {"geth style", R"("error":{"code":3,"message":"execution reverted: )" + reason + R"(","data":")" + ErrorData(reason) + R"("})",
       200, "eth_estimateGas: execution reverted: " + reason, 3, true},
      {"nested data", R"("error":{"code":-32603,"message":"Error: VM Exception","data":{"message":"x","data":")" +
                          ErrorData(reason) + R"("}})",
       200, "eth_estimateGas: execution reverted: " + reason, -32603, true},
      {"no data", R"("error":{"code":-32000,"message":"nonce too low"})", 200, "eth_estimateGas: nonce too low", -32000, false},
      {"control characters escaped", R"("error":{"code":-32000,"message":"bad\nline"})", 200,
       "eth_estimateGas: bad\\nline", -32000, false},
      {"error with an HTTP error status", R"("error":{"code":-32005,"message":"rate limited"})", 429,
       "eth_estimateGas: rate limited", -32005, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(server_, c.member, c.status);
    auto gas = client_.EstimateGas(ctx_, CallRequest{.to = me_});
    ASSERT_FALSE(gas.has_value());
    EXPECT_EQ(gas.error().message(), c.message);
    ASSERT_TRUE(gas.error().rpc.has_value());
    EXPECT_EQ(gas.error().rpc->code, c.code);
    EXPECT_EQ(gas.error().rpc->revert_reason.has_value(), c.has_reason);
  }
}

TEST_F(RpcTest, MalformedAnswersAreErrors) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::string error;  // a part of the message
  } cases[] = {
      {"not JSON", FakeResponse::Json(200, "<html>"), "not JSON"},
      {"an array", FakeResponse::Json(200, "[]"), "not a JSON-RPC object"},
      {"other id", FakeResponse::Json(200, R"({"jsonrpc":"2.0","id":999999,"result":"0x1"})"), "id does not match"},
      {"deep", FakeResponse::Json(200, std::string(10000, '[') + std::string(10000, ']')), "nested"},
      {"too large", FakeResponse::Json(200, "\"" + std::string(5 << 20, 'a') + "\""), "eth_blockNumber: "},
      {"server error", FakeResponse::Text(502, "Bad Gateway"), "status 502"},
      {"endless", FakeResponse::EndlessBody(), "eth_blockNumber: "},
      {"dropped", FakeResponse::Drop(), "eth_blockNumber: "},
  };
  // A short limit, so the endless answer ends soon.
  RpcClient quick(server_.URL() + kPath, RpcOptions{.timeout = 300ms});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle(kPath, c.response);
    auto n = quick.BlockNumber(ctx_);
    ASSERT_FALSE(n.has_value());
    EXPECT_THAT(n.error().message(), HasSubstr(c.error));
    EXPECT_THAT(n.error().message(), ::testing::Not(HasSubstr("SECRETKEY")));
    EXPECT_FALSE(n.error().rpc.has_value());
  }
  Answer(server_, R"("note":"no result")");
  EXPECT_THAT(client_.BlockNumber(ctx_).error().message(), HasSubstr("neither result nor error"));
  // Results of the wrong form.
  for (std::string result : {R"("0xzz")", "26", R"("0x")", R"({"a":1})", R"("0x10000000000000000")"}) {
    SCOPED_TRACE(result);
    Answer(server_, R"("result":)" + result);
    auto n = client_.BlockNumber(ctx_);
    ASSERT_FALSE(n.has_value());
    EXPECT_THAT(n.error().message(), HasSubstr("eth_blockNumber: bad answer"));
  }
  const std::string tx = "0x" + std::string(64, '1');
  for (std::string receipt : {R"({"transactionHash":")" + tx + R"("})",
                              R"({"transactionHash":")" + tx + R"(","status":"0x2","blockNumber":"0x1","blockHash":")" + tx +
                                  R"(","gasUsed":"0x1","effectiveGasPrice":"0x1","logs":[]})",
                              R"({"transactionHash":")" + tx + R"(","status":"0x1","blockNumber":"0x1","blockHash":")" + tx +
                                  R"(","gasUsed":"0x1","effectiveGasPrice":"0x1","logs":[{"address":"0x1","topics":[],"data":"0x"}]})"}) {
    SCOPED_TRACE(receipt);
    Answer(server_, R"("result":)" + receipt);
    EXPECT_FALSE(client_.GetTransactionReceipt(ctx_, *ParseHash(tx)).has_value());
  }
}

TEST_F(RpcTest, RedirectsAreNotFollowedAndTheEndpointStaysHidden) {
  FakeResponse redirect = FakeResponse::Text(307, "");
  redirect.headers.Add("Location", server_.URL() + "/elsewhere");
  server_.Handle(kPath, redirect);
  server_.Handle("/elsewhere", FakeResponse::Json(200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"));
  auto n = client_.BlockNumber(ctx_);
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error().message(), HasSubstr("redirect (status 307)"));
  EXPECT_TRUE(server_.RequestsTo("/elsewhere").empty());

  EXPECT_EQ(client_.Redacted(), server_.URL());
  EXPECT_EQ(RedactEndpoint("https://user:pass@node.example:8545/v3/key?token=x"), "https://node.example:8545");
  EXPECT_EQ(RedactEndpoint("node.example/key"), "(unparsable address)");
}

TEST_F(RpcTest, CallsEndWithTheirContext) {
  server_.Handle(kPath, FakeResponse::Hang());
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 200ms);
  auto started = std::chrono::steady_clock::now();
  auto n = client_.BlockNumber(ctx);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(kDeadlineExceeded)) << n.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  cancel();

  // The client's own limit bounds a call under a context without one.
  RpcClient quick(server_.URL() + kPath, RpcOptions{.timeout = 200ms});
  auto m = quick.BlockNumber(ctx_);
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().message(), ::testing::Not(HasSubstr("SECRETKEY")));
}

}  // namespace
}  // namespace morva::chain
