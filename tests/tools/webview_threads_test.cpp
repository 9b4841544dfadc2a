// The web view's API answered from many threads at once while the log is
// written and archived: every answer whole and right, none waiting on
// another's search (run under ThreadSanitizer with the concurrency label).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "logsetup.h"
#include "serve.h"
#include "testroot.h"

namespace {

using nlohmann::json;

std::string LogPath() { return extest::InRoot("System32/config/AppEvent.Evt"); }

void SetMaxSize(DWORD maxSize) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, logsetup::kAppLogKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<BYTE *>(&maxSize), sizeof maxSize),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class WebViewThreads : public ::testing::TestWithParam<unsigned> {};

TEST_P(WebViewThreads, ManyAskWhileTheLogIsWrittenAndArchived) {
  SetMaxSize(64 * 1024);
  logsetup::Report("Threads", EVENTLOG_INFORMATION_TYPE, 1, {"first"});
  exevt::WebView view(LogPath(), GetParam());
  const std::string big(1200, 'x');
  std::atomic<bool> writing{true};
  std::atomic<int> written{1}, failed{0}, answered{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      logsetup::Report("Threads", i % 7 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE, 1 + i % 3,
                       {i % 2 ? big.c_str() : "needle in the log"});
      ++written;
    }
    writing = false;
  });
  const std::vector<std::pair<std::string, exevt::QueryParams>> asks = {
      {"/api/records", {}},
      {"/api/records", {{"log", "all"}, {"sort", "source"}}},
      {"/api/records", {{"log", "all"}, {"q", "needle"}}},
      {"/api/records", {{"q", "needle"}, {"type", "error"}}},
      {"/api/histogram", {{"log", "all"}}},
      {"/api/histogram", {{"log", "all"}, {"q", "needle"}, {"id", "1-2,-2"}}},
      {"/api/state", {{"log", "all"}}},
      {"/api/record", {{"log", "all"}, {"record", "1"}}},
      {"/api/sources", {{"log", "all"}}},
  };
  std::mutex firstLock;
  std::string first;  // the first answer that was not right
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      for (size_t i = 0; writing || i < asks.size(); ++i) {
        const auto &ask = asks[(size_t(t) + i) % asks.size()];
        exevt::ApiResponse r = view.Handle(ask.first, ask.second);
        json body = json::parse(r.body, nullptr, false);
        if (r.status != 200 || body.is_discarded() ||
            (body.contains("complete") && body["complete"] != true)) {
          if (failed++ == 0) {
            std::lock_guard<std::mutex> hold(firstLock);
            first = ask.first + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300);
          }
        }
        ++answered;
      }
    });
  writer.join();
  for (std::thread &r : readers) r.join();
  EXPECT_EQ(failed, 0) << first;
  EXPECT_GE(answered, 8 * int(asks.size()));
  // Once the writing is over, every record is there once, in every view.
  exevt::WebView fresh(LogPath());
  for (exevt::WebView *v : {&view, &fresh}) {
    json all;
    for (int waited = 0; waited < 2000; waited += 10) {
      all = json::parse(v->Handle("/api/records", {{"log", "all"}, {"limit", "1"}}).body);
      if (all["total"] == written.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(all["total"], written.load());
    EXPECT_EQ(json::parse(v->Handle("/api/records", {{"log", "all"}, {"q", "needle"}}).body)["total"], 150);
  }
}

// Answers that hold every record written before the request, and answers
// at most 20 ms behind the log.
INSTANTIATE_TEST_SUITE_P(Freshness, WebViewThreads, ::testing::Values(0u, 20u));

}  // namespace
