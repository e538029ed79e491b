/*
 * Each dialog request is appended to one shared list and then given the one shared answer, which
 * stays in force until a test changes it.
 */
#pragma once
// Dialogs that answer at once with what the test set, and remember what was asked.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/host_api.h"

namespace pelko::test_support {

class FakeDialogs : public host_api::Dialogs {
 public:
  using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;
  // A path means chosen, an empty optional cancelled, and an unexpected string that the dialog
  // failed.
  Answer answer = std::optional<std::filesystem::path>();  // cancelled unless set

  // Holds copies of the texts, since the views passed in may not outlive the call.
  struct Call {
    std::string kind, title, suggested_name;
    std::vector<host_api::DialogFilter> filters;
  };
  std::vector<Call> calls;

  Answer pick_folder(std::string_view title) override {
    calls.push_back({"folder", std::string(title), "", {}});
    return answer;
  }
  Answer open_file(std::string_view title, const std::vector<host_api::DialogFilter>& filters) override {
    calls.push_back({"open", std::string(title), "", filters});
    return answer;
  }
  Answer save_file(std::string_view title, std::string_view name,
                   const std::vector<host_api::DialogFilter>& filters) override {
    calls.push_back({"save", std::string(title), std::string(name), filters});
    return answer;
  }

  void choose(const std::filesystem::path& path) { answer = std::optional<std::filesystem::path>(path); }
  // The handle points at this object, which must therefore outlive it; the other three fields are
  // null.
  host_api::AppHandle app() { return host_api::AppHandle{nullptr, nullptr, this, nullptr}; }
};

}  // namespace pelko::test_support
