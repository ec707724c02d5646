// Temporary row files of export requests (ZPA_USETEMPFILE). They live in a private
// directory "zpaxtmp.<uid>" under $TEMP (default: the working directory), mode 0700 and
// owned by the server's user; a directory there that is a link, or another user's, or
// open to others is refused. Each file is created new (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600) as "<object><16-digit stamp>.<pid>.<random>", the object name reduced to the
// characters [A-Za-z0-9_.-] without a leading dot, so that no name from the wire can
// reach outside the directory or meet another request's file.
#pragma once

#include <string>

struct RpcTempFile {
  int fd = -1;    // open for reading and writing; -1 on failure
  int error = 0;  // errno of the failure
  std::string path;
};

// The object name as it may appear in a file name (never empty: "object" stands in).
std::string sanitizeObjectName(const char* objectName);
// The private directory's path (not created).
std::string rpcTempDirectory();
// Creates the directory when needed and a new file in it.
RpcTempFile createRpcTempFile(const char* objectName);
// Removes the files in the directory left by processes that no longer run. Returns how
// many were removed.
int removeStaleRpcTempFiles();
