// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Where an installed program finds the executor: from its own location, so
// that a package laid out under /usr and `cmake --install --prefix X` both
// work whatever prefix the build was configured with.
//
// `own_dir` is the directory the program runs from (of /proc/self/exe),
// `own_install_dir` its install folder relative to the prefix ("bin",
// "sbin"), `libexec_dir` the executor's folder relative to the prefix
// ("libexec"). Returns PREFIX/libexec_dir/fastprobe/fastprobe when own_dir
// is PREFIX/own_install_dir, else "" (not an installed layout).
std::string installed_executor_path(const std::string& own_dir, const std::string& own_install_dir,
                                    const std::string& libexec_dir);

// The directory of the running program, "" when /proc/self/exe cannot be read.
std::string own_program_directory();

// Why `executor` cannot be run by this process, "" when it can: the error
// text of access(2), and for a file whose group may run it but others not,
// the group to join ("Permission denied: only members of the group
// fastprobe may run it ...").
std::string executor_access_problem(const std::string& executor);
