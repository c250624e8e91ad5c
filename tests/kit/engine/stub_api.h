#pragma once
// A recording stand-in for the engine's C functions: every call is logged
// with its thread and arguments, answers are scripted per test, and a
// released text is overwritten before it is freed, so a copy made after
// the release would show.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/engine/engine_api.h"

namespace ostrel::kit::test {

struct StubCall {
  std::string function;
  std::thread::id thread;
  std::vector<std::string> arguments;  // "(null)" for a null pointer
};

struct StubScript {
  bool initFails = false;
  std::optional<std::string> queryAnswer = "[]";
  std::optional<std::string> documentAnswer = R"({"status":"ok","message":"done"})";
  std::optional<std::string> adminAnswer = R"({"status":"ok","result":["b","a"]})";
  bool executeResult = true;
  int serveCode = 0;
  std::string serveError;
  int mcpCode = 0;
  std::string mcpError;
  bool remoteOpenFails = false;
  std::string remoteOpenError = "ConnectionRefused";
  std::optional<std::string> remoteAnswer = "[1]";
  std::optional<std::string> remoteAdminAnswer = R"({"status":"ok","result":[]})";
  std::string remoteCallError = "ReadFailed";
  std::string lastErrorDetail;
};

class Stub {
 public:
  static Stub& instance();
  static const EngineApi& api();
  // The fake handles the stub hands out.
  static ostreldb_engine* engineHandle();
  static ostreldb_remote* remoteHandle();

  // Clears the log and sets the answers.
  void reset(StubScript script = {});
  StubScript script();
  void record(std::string function, std::vector<std::string> arguments);
  std::vector<StubCall> calls();
  std::vector<std::string> functions();
  std::vector<std::string> freedTexts();
  void noteFreed(std::string text);

  // Holds the named function (remote_open or remote_admin) until released.
  void hold(std::string function);
  void release();
  void waitWhileHeld(const std::string& function);
  // Waits until `function` has been called `count` times.
  void waitForCalls(const std::string& function, std::size_t count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  StubScript script_;
  std::vector<StubCall> calls_;
  std::vector<std::string> freed_;
  std::string held_;
};

}  // namespace ostrel::kit::test
