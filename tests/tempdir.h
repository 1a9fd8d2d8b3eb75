// Test helpers: a private temporary directory and small file utilities.
#ifndef ORVEX_TESTS_TEMPDIR_H
#define ORVEX_TESTS_TEMPDIR_H

#include <string>
#include <vector>

// Creates a fresh directory under $TMPDIR (or /tmp); removed by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string &path);

void write_file(const std::string &path, const std::string &content);
// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// The names in a directory, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);

#endif
