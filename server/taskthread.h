// The joinable thread of a server task (listen, registration, agent): runs the task's
// run(); an exception that ends it is traced and the task's terminated event posted, so
// that its owner's stop still sees the end.
#pragma once

#include <functional>
#include <thread>

#include "core/vemevent.h"

// 0, or 4 when no thread could be made.
int startTaskThread(std::thread& thread, VEM_Event* terminated, const char* what, std::function<void()> run);
