// The export road between two processes: the client sends create, full buffers and the
// last buffer to the stand-in server, whose status post ends the request.
#include <chrono>

#include "tests/client/client_fixture.h"
#include "tests/support/capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exports generated history rows through the client to a separate server process, then compares
// what that process recorded with what the client returned and left on disk. Each test writes its
// history, starts the server and the status listener, and only then calls exportOnce, since the
// request needs both ends in place. The record file grows across requests, and the tests read its
// create, send, destroy and posted lines back by kind. Limits and time-outs come from environment
// variables set before the export. The cases cover full buffers, a resumed export, a late post and
// a refusal.
TEST_F(ClientRoad, RowsArriveByteForByteAndTheServersPostEndsTheRequest) {
  writeHistory();
  startServer({"--post", "0"});
  startAgentListener();
  const std::string original = readFile(fixture.histPath);
  Outcome o = exportOnce(serverAddress + ";");
  ASSERT_EQ(o.status, 0);
  const std::string expected = soundRows(fixture);
  EXPECT_EQ(o.rows, static_cast<int>(expected.size() / kSentRowLength));
  EXPECT_EQ(sentData(), expected) << "the rows the server got are the test set's rows";

  auto creates = records("create");
  ASSERT_EQ(creates.size(), 1u);
  const ServerRecord& c = creates[0];
  EXPECT_EQ(c["op"], "5");
  EXPECT_EQ(c["type"], "2");
  EXPECT_EQ(c["format"], "2");
  EXPECT_EQ(c.number("rowSize"), static_cast<uint64_t>(kSentRowLength));
  EXPECT_EQ(fromHex(c["notify"]), notify.substr(0, notify.size() - 1));
  EXPECT_EQ(fromHex(c["origin"]), "agent-node");
  EXPECT_EQ(fromHex(c["object"]), options.group);
  EXPECT_EQ(fromHex(c["table"]), options.table);
  EXPECT_EQ(fromHex(c["r1"]), "WH");
  EXPECT_EQ(fromHex(c["r2"]), "whuser");
  EXPECT_EQ(fromHex(c["r3"]), "s3cret-pw");
  EXPECT_EQ(fromHex(c["r4"]), options.table);
  EXPECT_EQ(fromHex(c["r5"]), options.group);
  EXPECT_EQ(fromHex(c["r6"]), "0");
  EXPECT_EQ(c["r7"], "") << "empty, not absent";
  EXPECT_NE(c["client"], "0");
  EXPECT_EQ(c.number("props"), 6u) << "every column but the row counter";
  const auto first = fields(c["p0"]);  // type, length, scale, precision, property, column
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], "452");
  EXPECT_EQ(first[1], "16");
  EXPECT_EQ(fromHex(first[5]), "WRITETIME");

  auto sends = records("send");
  ASSERT_FALSE(sends.empty());
  // Every buffer but the last must carry no flag; i + 1 < size keeps the last one out, and the
  // assertion above makes back() valid.
  for (size_t i = 0; i + 1 < sends.size(); ++i) EXPECT_EQ(sends[i]["flags"], "0");
  EXPECT_EQ(sends.back().number("flags"), ZPA_SENDBUFF_LAST);
  for (const auto& s : sends) EXPECT_EQ(s["handle"], c["handle"]);
  auto destroys = records("destroy");
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(destroys[0]["handle"], c["handle"]);

  // The history was trimmed and the progress recorded: a second export sends nothing.
  EXPECT_NE(readFile(fixture.histPath), original);
  Outcome again = exportOnce(serverAddress + ";");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.rows, 0);
  // The record file still holds the first export's sends, so an unchanged count means that the
  // second sent none.
  EXPECT_EQ(records("send").size(), sends.size()) << "no rows: no ZPA_SendData, no wait";
}

}  // namespace

namespace {

// A test set of 2941 rows a minute apart (48 hours back to one ahead), no corrupt ones.
void manyRows(FixtureOptions& options) {
  options.stepMinutes = 1;
  options.corrupt = 0;
  options.partial = false;
}

TEST_F(ClientRoad, FullBuffersHold32768BytesAtMostAndTheLastMayBeEmpty) {
  // 94-byte rows: 348 to a buffer. The limit of two buffers' rows leaves the last empty.
  setenv("ZPA_EXPORTLIMIT", "696", 1);
  manyRows(options);
  writeHistory();
  startServer();
  startAgentListener();
  Outcome o = exportOnce(serverAddress + ";");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.rows, 696);
  auto sends = records("send");
  // 348 * 94 = 32712 bytes fit in 32768, while a 349th row would need 32806. 696 rows fill two
  // buffers exactly, so the flag that marks the end travels in a third one with no rows.
  ASSERT_EQ(sends.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sends[i].number("rows"), 348u);
    EXPECT_EQ(sends[i].number("lastByte"), 348u * kSentRowLength - 1);
    EXPECT_EQ(sends[i]["maxByte"], sends[i]["lastByte"]);
    EXPECT_EQ(sends[i]["flags"], "0");
  }
  EXPECT_EQ(sends[2].number("rows"), 0u);
  EXPECT_EQ(sends[2].number("lastByte"), 0xFFFFFFFFu) << "no data: all bits set";
  EXPECT_EQ(sends[2].number("maxByte"), 0xFFFFFFFFu);
  EXPECT_EQ(sends[2].number("flags"), ZPA_SENDBUFF_LAST);
  EXPECT_EQ(sentData(), soundRows(fixture, 0, 696));
}

TEST_F(ClientRoad, ARequestOverTheLimitLeavesTheRestForTheNextRequest) {
  setenv("ZPA_EXPORTLIMIT", "1000", 1);
  manyRows(options);
  writeHistory();
  startServer();
  startAgentListener();
  Outcome first = exportOnce(serverAddress + ";");
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.rows, 1000);
  auto sends = records("send");
  ASSERT_EQ(sends.size(), 3u) << "two full buffers and a last one of 304 rows";
  EXPECT_EQ(sends[2].number("rows"), 304u);
  Outcome second = exportOnce(serverAddress + ";");
  ASSERT_EQ(second.status, 0);
  // The first request left 1941 of the 2941 rows, so the limit cuts this one off at 1000 too.
  EXPECT_EQ(second.rows, 1000);
  // Both requests' data is joined here, so a row sent twice or skipped at the seam would break the
  // comparison.
  EXPECT_EQ(sentData(), soundRows(fixture, 0, 2000)) << "the next request goes on where the first stopped";
  EXPECT_EQ(records("create").size(), 2u);
  auto creates = records("create");
  EXPECT_NE(creates[0]["client"], creates[1]["client"]) << "each request has a handle of its own";
}

// The server's status comes 8 seconds after the last buffer, long after the status
// time-out of 1 second: the wait ends at its time-out with 53. (A wait without its time
// limit ends only with that late post, and this test fails then, long before the case's
// own time limit.)
TEST_F(ClientRoad, AServerThatNeverPostsEndsTheRequestAfterTheStatusTimeout) {
  setenv("ZPA_STATUSTIMEOUT", "1", 1);
  writeHistory();
  startServer({"--post", "0", "--post-delay-ms", "8000"});
  startAgentListener();
  const std::string history = readFile(fixture.histPath);
  const auto start = Clock::now();
  Outcome o = exportOnce(serverAddress + ";");
  const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(o.status, QVX_ServerDied) << "after " << waitedMs << " ms";
  EXPECT_GE(waitedMs, 900) << "the wait ended before its time-out";
  // The bound of 5 s lies between the time-out at 1 s and the post at 8 s, so it tells which of
  // the two ended the wait.
  EXPECT_LT(waitedMs, 5000) << "the wait outlasted its time-out of 1 s";
  EXPECT_EQ(readFile(fixture.histPath), history) << "nothing trimmed";
  EXPECT_EQ(readFile(dir + "/zpaexp.cfg").find(options.group), std::string::npos) << "no progress recorded";
  EXPECT_EQ(records("destroy").size(), 1u);
}

TEST_F(ClientRoad, TheStatusTheServerPostsIsTheRequestsStatus) {
  setenv("ZPA_STATUSTIMEOUT", "20", 1);
  writeHistory();
  // The post comes after 300 ms, well within the 20 s limit, so the status has to be the posted
  // 216 and not the client's own time-out.
  startServer({"--post", "216", "--post-delay-ms", "300"});
  startAgentListener();
  const std::string history = readFile(fixture.histPath);
  Outcome o = exportOnce(serverAddress + ";");
  EXPECT_EQ(o.status, QVX_SampleTimeout);
  // Buffers had arrived before the post, yet a failed request reports no rows.
  EXPECT_EQ(o.rows, 0);
  EXPECT_EQ(readFile(fixture.histPath), history) << "a failed export without P1/P3 does not trim";
  EXPECT_EQ(readFile(dir + "/zpaexp.cfg").find(options.group), std::string::npos);
}

TEST_F(ClientRoad, ARefusedBufferEndsTheRequestWithTheServersStatus) {
  setenv("ZPA_EXPORTLIMIT", "1000", 1);
  manyRows(options);
  writeHistory();
  // The second call is answered with 56. A limit of 1000 rows needs three buffers, so the refused
  // one is full and not the last.
  startServer({"--refuse-send", "2=56"});
  startAgentListener();
  Outcome o = exportOnce(serverAddress + ";");
  EXPECT_EQ(o.status, QVX_RPCRequestHandleError) << "the server's refusal, not a communication failure";
  auto sends = records("send");
  // The server records a buffer before it answers, so the refused one counts here too.
  ASSERT_EQ(sends.size(), 2u) << "no buffer after the refused one";
  for (const auto& s : sends) EXPECT_EQ(s["flags"], "0");
  EXPECT_EQ(records("destroy").size(), 1u);
  // The server posts only after it accepted a buffer with the last flag, and none was sent.
  EXPECT_TRUE(records("posted").empty());
  EXPECT_EQ(readFile(dir + "/zpaexp.cfg").find(options.group), std::string::npos);
}

}  // namespace
