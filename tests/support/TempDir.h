// A fresh temporary directory for one test, removed with everything in it
// when the object goes; plus plain readers and writers of its files that do
// not go through the code under test.
#ifndef KX_TESTS_SUPPORT_TEMPDIR_H
#define KX_TESTS_SUPPORT_TEMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::string const& Path() const { return path; }
  // The full path of a name inside the directory.
  std::string operator/(std::string const& name) const { return path + "/" + name; }

  void Write(std::string const& name, std::string const& content) const {
    std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + name);
  }
  // The file's bytes; empty for a missing file (see Exists).
  std::string Read(std::string const& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(std::string const& name) const { return std::filesystem::exists(*this / name); }
  void MakeDirectory(std::string const& name) const { std::filesystem::create_directories(*this / name); }

 private:
  std::string path;
};

#endif  // KX_TESTS_SUPPORT_TEMPDIR_H
