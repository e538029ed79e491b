#pragma once
// Profile files (".pcprofile"): one profile written out for moving or sharing,
// and the export and import task bodies with their file dialogs.
//
// Threading: the task bodies block on a dialog, so they run on task threads.
#include "base/host_api.h"
#include "features/profiles/profiles.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::profiles {

inline constexpr std::string_view kProfileFileMarker = "pelko-clips-profile";

struct ProfileFile {
  std::string marker{kProfileFileMarker};
  std::uint32_t version = 1;
  std::string name;
  Settings settings;
};

std::string serialize_profile_file(const ProfileFile& file);
// Any reader failure: the file is not one of ours. The marker is not checked here.
std::expected<ProfileFile, std::string> parse_profile_file(std::string_view text);

// "{name}.pcprofile" with every character but letters, digits and spaces as "_".
std::string default_profile_file_name(std::string_view profile_name);
std::vector<host_api::DialogFilter> profile_file_filters();

// true: written; false: the dialog was cancelled.
std::expected<bool, std::string> profile_export(ProfileStore& profiles, const host_api::AppHandle& app,
                                                const std::string& name);
// The name the profile was stored under; none: the dialog was cancelled.
std::expected<std::optional<std::string>, std::string> profile_import(ProfileStore& profiles,
                                                                      const host_api::AppHandle& app);

}  // namespace pelko::profiles
