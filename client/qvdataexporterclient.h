// QVDataExporterClient: one export request of the client library, from the server's
// address to its final status. routeExportRequest opens the source, sets the request up
// on the server (createRouteRequest: resolve the route, bind, ask the server's level,
// create), sends the rows in buffers of at most 32768 bytes with ZPA_SendData, marks the
// last one, waits for the server's status call-back, and closes the source with the
// outcome, so a history source records progress and trims only after a committed export.
//
// Route, first that applies: the address list the caller passes ("ip:host[port];..."), the
// well-known address (ZPA_WELLKNOWNPORT), "*LOOKUP" (the location broker, for TZK exports),
// else "*UKA" (no address: 73). The first route address that binds (validated and
// answering within the runtime's connect time) and has a call-back address of the same
// family wins.
//
// The call-back reaches the exporter through its client request handle (callbackslot.h).
// The exporter lets go of the handle when the wait ended and when it is destroyed, so a
// late or forged post finds nothing to wake. Route strings (data source, user, password)
// are never traced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/callbackslot.h"
#include "client/remotecall.h"
#include "client/rpcbinding.h"
#include "core/qvsecret.h"
#include "engine/dataexportercommon.h"
#include "server/rpc/qvrpcaddress.h"
#include "server/rpc/zpatypes.h"

class QVDataSource;

class QVDataExporterClient : public QVDataExporterCommon {
 public:
  // The object under which the export server registers with the location broker.
  static constexpr const char* kExporterObjectUuid = "85f536a00000.02.0a.09.fe.31.00.00.00";
  static constexpr int32_t kBufferSize = 32768;
  // Flag bit of QVDataExporterCommon::flags: the server information was posted.
  static constexpr uint32_t kServerInfoPosted = 0x40000000u;

  QVDataExporterClient(int type, QVExporterParameters* parms);
  ~QVDataExporterClient() override;

  int initInstance() override;
  // Server information posted through the call-back (kind other than 0). Runs on a
  // call-back thread while the request's slot is held; this class keeps nothing.
  virtual int postServerInfo(uint32_t kind, uint32_t value1, int32_t value2, int32_t value3,
                             uint32_t exportStatus, uint32_t value4, uint32_t value5, const char* text);
  // Fills route1 .. route8 of the create request.
  virtual int buildRouteParameters(ZPA_VarChar route[8]) = 0;

  // route: an address list, or none; ipSocket: this process's call-back addresses;
  // reserved: not used; originNode: the node the data comes from. 0, or the failure of the
  // well-known address.
  int specifyRouteParameters(const char* route, const char* ipSocket, const char* reserved,
                             const char* originNode);
  // resolveServerAddress, bindServer, queryServerInfo, then the create of the server's level.
  int createRouteRequest();
  // Tells the server the request is over; its result concerns nobody.
  int destroyRouteRequest();
  // One request: rows is set to the rows exported (also on failure).
  int routeExportRequest(QVDataSource* source, int format, int* rows);
  // Hands the server's final status to the waiting exporter. 0.
  int postRouteStatus(int status);

  // Rows of the last request that the schema could not transfer: dropped, neither
  // counted in the rows exported nor sent.
  int32_t getRowsDropped() const { return rowsDropped; }
  uint32_t getClientRequestHandle() const { return clientRequestHandle; }
  uint32_t getRequestHandle() const { return requestHandle; }
  const std::string& getRouteNode() const { return routeNode; }
  const std::string& getNotifySocket() const { return notifySocket; }
  QVRPCAddressList* getRouteAddressList() const { return routeAddressList.get(); }
  int32_t getStatusTimeout() const { return statusTimeout; }
  bool isBound() const { return static_cast<bool>(binding); }

 protected:
  int resolveServerAddress();
  int bindServer();
  int queryServerInfo();
  int createV610Request();
  int createV101Request();
  int checkNameCompat();
  int routeData();
  int routeDataBuffer(char* data, int32_t length, int32_t rows, bool last);
  // A counted string of the text (none: empty), traced with its length and, unless it is
  // secret, its text.
  static ZPA_VarChar buildRPCVarChar(const char* text, bool secret = false);
  // Records what a failed remote call means for the export and returns its status.
  int remoteFailure(const RemoteOutcome& outcome, const char* apiName);
  // Lets go of the request's handle and slot: no post reaches this exporter afterwards.
  // Every derived destructor calls it first, before its own members go.
  void releaseRequestHandle();

 private:
  template <typename List>
  int createRequest(uint32_t opnum);
  template <typename List>
  int fillPropertyList(List& list, int16_t capacity);
  // A new slot and client request handle for this request (the old ones are let go).
  int reserveRequestHandle();

  std::string routeNode;
  std::string ipSocket;
  std::string notifySocket;
  uint32_t requestHandle = 0;
  RpcBinding binding;
  uint32_t clientRequestHandle = 0;
  std::shared_ptr<CallbackSlot> slot;
  int32_t rowsDropped = 0;
  int32_t statusCheck = 5;
  int32_t statusTimeout = 900;
  std::unique_ptr<QVRPCAddressList> routeAddressList;
  std::unique_ptr<QVRPCAddressList> notifyAddressList;
};

// The ODBC export client (type 2): its target is a data source, a user and a password.
class QVODBCExporterClient : public QVDataExporterClient {
 public:
  explicit QVODBCExporterClient(QVExporterParameters* parms);
  ~QVODBCExporterClient() override;

  int initInstance() override;
  // Each of the first three is taken only while its field is empty and the argument is
  // given and not empty; the names go to the exporter's target. 0.
  int specifyTarget(const char* dataSourceName, const char* userId, const char* password,
                    const char* objectName, const char* applName, const char* tableName);
  int postServerInfo(uint32_t kind, uint32_t value1, int32_t value2, int32_t value3, uint32_t exportStatus,
                     uint32_t value4, uint32_t value5, const char* text) override;
  int buildRouteParameters(ZPA_VarChar route[8]) override;

  // The first server information text posted (at most 16 characters).
  const char* getServerInfo() const { return serverInfo; }

 private:
  char serverInfo[17] = {};
  std::string dataSourceName;
  std::string userId;
  QVSecret password;  // never traced; out of core dumps, wiped when the exporter goes
};
