// Runs one SQL text against the warehouse through a warehouse exporter (initInstance,
// startSession, executeDirect, endSession): 0, or the status with the exporter's last
// error message.
#pragma once

#include <string>

int runWarehouseSQL(const char* sql, std::string* message);
