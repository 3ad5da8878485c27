// SPDX-License-Identifier: Apache-2.0
#include "support/result_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/result_file_format.h"

std::vector<std::string> list_directory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<ResultFile> read_result_files(const std::string& dir) {
  std::vector<ResultFile> files;
  for (const auto& name : list_directory(dir)) {
    if (!is_result_name(name)) continue;
    ResultFile file;
    file.path = dir + "/" + name;
    file.content = read_file(file.path);
    struct stat info {};
    if (lstat(file.path.c_str(), &info) == 0) {
      file.mode = info.st_mode & 07777;
      file.uid = info.st_uid;
      file.gid = info.st_gid;
    }
    if (lstat((file.path + kResultMarkerSuffix).c_str(), &info) == 0) {
      file.has_marker = true;
      file.marker_mode = info.st_mode & 07777;
      file.marker_uid = info.st_uid;
      file.marker_gid = info.st_gid;
    }
    files.push_back(file);
  }
  return files;
}

bool wait_for_markers(const std::string& dir, size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto names = list_directory(dir);
    const auto markers = std::count_if(
        names.begin(), names.end(), [](const std::string& name) { return is_marker_name(name); });
    if (static_cast<size_t>(markers) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string result_field(const std::string& content, const std::string& key) {
  std::string value;
  bool found = false;
  std::string error;
  const bool shaped = visit_result_fields(
      content,
      [&](std::string_view name, std::string_view text, std::string*) {
        if (name == key && !found) value = text;
        found = found || name == key;
        return true;
      },
      &error);
  return shaped ? value : "";
}
