// SPDX-License-Identifier: Apache-2.0
#include "runner/result_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/diagnostic_writer.h"
#include "common/own_pid.h"
#include "common/unique_fd.h"
#include "protocol/result_file_format.h"
#include "runner/real_user_file_access.h"

namespace {

inline constexpr size_t RESULT_PATH_SIZE = 256;
inline constexpr size_t MARKER_PATH_SIZE = RESULT_PATH_SIZE + sizeof kResultMarkerSuffix - 1;

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t count = write(fd, data, length);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += count;
    length -= static_cast<size_t>(count);
  }
  return true;
}

// Host and service as the message shows them: up to a line feed, if any.
int visible_length(const char* field) { return static_cast<int>(std::strcspn(field, "\n")); }

// One line on standard error for a result the core will never see.
void report_lost_result(const CheckRequest& request, const char* step, const char* path,
                        int error) {
  const ErrorText reason = describe_error(error);
  if (is_host_check(request)) {
    write_diagnostic("fastprobe: result for host '%.*s' lost: %s %s: %s\n",
                     visible_length(request.host_name), request.host_name, step, path,
                     reason.text);
  } else {
    write_diagnostic("fastprobe: result for host '%.*s' service '%.*s' lost: %s %s: %s\n",
                     visible_length(request.host_name), request.host_name,
                     visible_length(request.service_description), request.service_description,
                     step, path, reason.text);
  }
}

// Creates, writes and marks one result file. Whatever fails leaves nothing
// behind, and is reported once the file is closed.
void deliver_check_result(const ExecutorSettings& settings, const CheckRequest& request,
                          const CheckOutcome& outcome) {
  // Fixed buffers: the loop allocates nothing per request, and a stream on
  // the descriptor would.
  static char path[MARKER_PATH_SIZE];
  static char content[RESULT_FILE_CAPACITY];

  const int path_length = std::snprintf(path, RESULT_PATH_SIZE, "%s/%s",
                                        settings.check_result_path, kResultNameTemplate);
  // A cut template would no longer end in the six X: no file under a wrong name.
  if (path_length < 0 || static_cast<size_t>(path_length) >= RESULT_PATH_SIZE) {
    report_lost_result(request, "cannot create result file in", settings.check_result_path,
                       ENAMETOOLONG);
    return;
  }
  UniqueFd file(mkostemp(path, O_CLOEXEC));
  if (!file.valid()) {
    report_lost_result(request, "cannot create result file in", settings.check_result_path,
                       errno);
    return;
  }
  fchmod(file.get(), 0600);

  const size_t length = format_check_result(content, sizeof content, own_pid(), request, outcome);
  int error = write_all(file.get(), content, length) ? 0 : errno;
  if (fchown(file.get(), settings.real_uid, settings.real_gid) != 0) {
    // Not looked at, as for the marker.
  }
  if (close(file.release()) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(path);
    report_lost_result(request, "cannot write result file", path, error);
    return;
  }
  std::snprintf(path + path_length, MARKER_PATH_SIZE - path_length, "%s", kResultMarkerSuffix);
  if (!create_marker(path, settings.real_uid, settings.real_gid)) {
    error = errno;
    // Without its marker the complete file would stay for ever: the core
    // takes up only marked results.
    path[path_length] = '\0';
    unlink(path);
    path[path_length] = '.';
    report_lost_result(request, "cannot create marker", path, error);
  }
}

}  // namespace

bool create_marker(const char* path, uid_t uid, gid_t gid) {
  // The directory is commonly writable by the core's user: a link planted
  // under this name must not make the executor create or truncate its target.
  UniqueFd marker(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker.valid()) return false;
  if (fchown(marker.get(), uid, gid) != 0) {
    // Not looked at: an executor that is not root can only keep its own ids.
  }
  return true;
}

void write_check_result(const ExecutorSettings& settings, const CheckRequest& request,
                        const CheckOutcome& outcome) {
  // The caller names the directory: only where the real user could create a
  // file may a set-user-id executor create one.
  const RealUserFileAccess access(settings.real_uid, settings.real_gid);
  if (!access.active()) {
    report_lost_result(request, "cannot take the real user's file access for",
                       settings.check_result_path, EPERM);
    return;
  }
  deliver_check_result(settings, request, outcome);
}
