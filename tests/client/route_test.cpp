// Finding the server: address lists with dead entries, "*LOOKUP" through the broker
// daemon, routes that give no address, the call-back address of the bound family, and the
// server's level deciding the create.
#include <chrono>

#include "client/qvglbtester.h"
#include "tests/client/client_fixture.h"
#include "tests/platform/xqr/raw_peer.h"
#include "tests/support/capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// "ip:127.0.0.1[port]" of a port nothing listens on.
std::string closedPort() {
  socket__addr_t a = rawpeer::closedLoopbackPort();
  uint32_t st = 0;
  return "ip:127.0.0.1[" + std::to_string(socket__inq_port(&a, sizeof(sockaddr_in), &st)) + "]";
}

TEST_F(ClientRoad, ADeadFirstAddressFailsOverAndAllDeadEndInBoundedTime) {
  setenv("XQR_CONNECT_TIMEOUT", "3", 1);
  writeHistory();
  startServer();
  startAgentListener();
  const auto start = Clock::now();
  Outcome o = exportOnce(closedPort() + ";" + serverAddress + ";");
  EXPECT_EQ(o.status, 0) << "the second address was bound";
  EXPECT_EQ(records("create").size(), 1u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  const auto again = Clock::now();
  Outcome dead = exportOnce(closedPort() + ";" + closedPort() + ";");
  EXPECT_EQ(dead.status, QVX_ProtocolMismatch) << "no address could be bound";
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(3));
  EXPECT_EQ(records("create").size(), 1u);
}

TEST_F(ClientRoad, RoutesThatGiveNoAddressOrNoCallBackAddress) {
  writeHistory();
  startServer();
  startAgentListener();
  TraceCapture trace("zpaxclrt:0x90,*:0x80");
  // No route and no TZK flag: "*UKA".
  EXPECT_EQ(exportOnce("").status, QVX_VantrelNotRegistered);
  EXPECT_TRUE(trace.contains("Vantrel not registered"));
  // A call-back address of a family the runtime has not: nothing to announce.
  const std::string agentNotify = notify;
  notify = "ip.pipe:127.0.0.1[4097];";
  EXPECT_EQ(exportOnce(serverAddress + ";").status, QVX_ProtocolMismatch);
  EXPECT_TRUE(trace.contains("Failed matching export route & client notify protocols. Aborting request."));
  EXPECT_TRUE(trace.contains("Contents of vantrel notify address list:"));
  // A call-back address this process does not serve: the post could never arrive.
  notify = closedPort() + ";";
  EXPECT_EQ(exportOnce(serverAddress + ";").status, QVX_CallbackRegistrationFailed);
  EXPECT_TRUE(records("create").empty()) << "no request was created for a post that cannot come";
  notify = agentNotify;
  EXPECT_EQ(exportOnce(serverAddress + ";").status, 0);
}

// Registers the entry of an export server address with the broker.
void registerServer(const std::string& text) {
  xqr_uuid_t object{}, type{}, ifc{};
  uint32_t st = 0;
  uuid__decode(QVDataExporterClient::kExporterObjectUuid, &object, &st);
  socket__addr_t a{};
  uint32_t len = sizeof a;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &a, &len, &st);
  ASSERT_EQ(st, 0u);
  lb__register(&object, &type, &ifc, 0, "Brenic_Vantrel", &a, len, nullptr, &st);
  ASSERT_EQ(st, 0u);
}

TEST_F(ClientRoad, LookupThroughTheBrokerTakesItsEntriesInOrder) {
  setenv("XQR_CONNECT_TIMEOUT", "3", 1);
  setenv("ZPA_EXPORTLIMIT", "10", 1);
  writeHistory();
  startServer();
  startAgentListener();
  SpawnedProcess broker(XQRLBD_PATH, {"ip:127.0.0.1[0]"});
  ASSERT_FALSE(broker.address().empty());
  setenv("XQR_GLB_ADDR", broker.address().c_str(), 1);

  // Answered without an entry, then an entry that is dead and one that serves.
  EXPECT_EQ(exportOnce("*lookup").status, QVX_VantrelNotRegistered);
  registerServer(closedPort());
  registerServer(serverAddress);
  EXPECT_EQ(exportOnce("*LOOKUP").status, 0);
  EXPECT_EQ(records("create").size(), 1u);

  // The TZK flag without an address takes the broker's route as well.
  EXPECT_EQ(exportOnce("", "TRIGGER(1),P4(Y)").status, 0);
  EXPECT_EQ(records("create").size(), 2u);

  // One exporter's requests (an export over the limit) look up again each time without
  // adding the entries twice.
  QVExporterParameters parms;
  QVODBCExporterClient exporter(&parms);
  ASSERT_EQ(exporter.specifyRouteParameters("*LOOKUP", notify.c_str(), nullptr, nullptr), 0);
  std::unique_ptr<QVHistorySource> history = openSource(parms);
  QVHistorySource& source = *history;
  ASSERT_EQ(source.startSession(nullptr, 2), 0);
  int rows = 0;
  for (int request = 0; request < 2; ++request) {
    EXPECT_EQ(exporter.routeExportRequest(&source, 2, &rows), QVX_Success);
    EXPECT_EQ(rows, 10);
    ASSERT_NE(exporter.getRouteAddressList(), nullptr);
    EXPECT_EQ(exporter.getRouteAddressList()->getCount(), 2);
  }

  // A broker that does not answer is told apart from one without an entry.
  broker.stop();
  EXPECT_EQ(exportOnce("*LOOKUP").status, QVX_LocationLookupFailed);
  // A later request of an exporter that found addresses before still has them, and the
  // failed look-up is its status.
  EXPECT_EQ(exporter.routeExportRequest(&source, 2, &rows), QVX_RPCError);
  source.endSession();
}

TEST_F(ClientRoad, TheWellKnownAddressIsTheRouteWhenAskedFor) {
  setenv("ZPA_WELLKNOWNPORT", "Y", 1);
  setenv("ZPA_WELLKNOWNHOSTNAME", "127.0.0.1", 1);
  writeHistory();
  startAgentListener();
  QVExporterParameters parms;
  QVODBCExporterClient exporter(&parms);
  EXPECT_EQ(exporter.specifyRouteParameters(nullptr, notify.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(exporter.getRouteNode(), "ip:127.0.0.1[34543];");
  ASSERT_NE(exporter.getRouteAddressList(), nullptr);
  EXPECT_EQ(exporter.getRouteAddressList()->getCount(), 1);
}

TEST_F(ClientRoad, ALevel101ServerGetsTheV101Request) {
  writeHistory();
  startServer({"--level", "101"});
  startAgentListener();
  EXPECT_EQ(exportOnce(serverAddress + ";").status, 0);
  auto creates = records("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["op"], "4");
  EXPECT_EQ(creates[0]["appl"], "") << "no application name";
  EXPECT_EQ(creates[0]["table"], "") << "no table name travels";
  EXPECT_EQ(fromHex(creates[0]["object"]), options.group);
  EXPECT_EQ(creates[0].number("props"), 6u) << "every column but the row counter";
  const auto first = fields(creates[0]["p0"]);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[1], "16");
  EXPECT_EQ(first[5], "") << "a V101 element has no column name";
}

TEST_F(ClientRoad, ServersWithoutTheLevelOrTheCreateOperation) {
  writeHistory();
  startAgentListener();
  TraceCapture trace("*:0x80");
  startServer({"--no-op", "3"});
  EXPECT_EQ(exportOnce(serverAddress + ";").status, QVX_InternalError);
  EXPECT_TRUE(trace.containsSubstring("Unknown warehouse server level <0> found. Aborting request."));
  server.reset();
  startServer({"--no-op", "5"});
  EXPECT_EQ(exportOnce(serverAddress + ";").status, QVX_OperationNotSupported);
}

TEST_F(ClientRoad, NoRouteStringReachesTheTrace) {
  writeHistory();
  startServer();
  startAgentListener();
  TraceCapture trace("0xFF");
  EXPECT_EQ(exportOnce(serverAddress + ";").status, 0);
  ASSERT_FALSE(trace.lines().empty());
  for (const auto& line : trace.lines()) {
    EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("whuser"), std::string::npos) << line;
  }
}

}  // namespace
