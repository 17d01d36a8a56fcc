#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "filexfer/file.h"
#include "testing/support.h"

namespace {

using ft::file;

TEST(open_registry, readers_share_a_path_and_a_writer_has_it_alone) {
  const std::string path = "/registry/a";
  // Two readers, then a writer and a reader are refused while they hold it.
  EXPECT_TRUE(ft::register_open(false, path));
  EXPECT_TRUE(ft::register_open(false, path));
  EXPECT_FALSE(ft::register_open(true, path));
  std::string first = path;
  std::string second = path;
  ft::unregister_open(false, first);
  EXPECT_TRUE(first.empty());
  ft::unregister_open(false, first);  // cleared: does nothing
  EXPECT_FALSE(ft::register_open(true, path));
  ft::unregister_open(false, second);
  EXPECT_TRUE(ft::register_open(true, path));
  EXPECT_FALSE(ft::register_open(true, path));
  EXPECT_FALSE(ft::register_open(false, path));
  std::string writer = path;
  ft::unregister_open(true, writer);
  EXPECT_TRUE(ft::register_open(false, path));
  std::string reader = path;
  ft::unregister_open(false, reader);
}

class file_test : public ::testing::Test {
protected:
  std::string make(const std::string& name, const std::string& content) {
    const std::string path = folder_.file(name);
    vexa_testing::write_file(path, content);
    return path;
  }
  vexa_testing::temp_folder folder_;
};

TEST_F(file_test, open_files_of_one_path_follow_the_registry_until_they_close) {
  const std::string path = make("a.txt", "hello");
  std::unique_ptr<file> reader;
  std::unique_ptr<file> second_reader;
  std::unique_ptr<file> writer;
  std::string error;
  ASSERT_TRUE(file::open(reader, path, file::k_read, &error)) << error;
  ASSERT_TRUE(file::open(second_reader, path, file::k_read, &error)) << error;
  EXPECT_FALSE(file::open(writer, path, file::k_append, &error));
  EXPECT_EQ(error, "File is locked");
  EXPECT_FALSE(writer);
  reader.reset();
  second_reader.reset();
  ASSERT_TRUE(file::open(writer, path, file::k_append, &error)) << error;
  EXPECT_FALSE(file::open(reader, path, file::k_read, &error));
  EXPECT_EQ(error, "File is locked");
  // Replacing what the holder held releases it first.
  ASSERT_TRUE(file::open(writer, path, file::k_read, &error)) << error;
}

TEST_F(file_test, modes_read_write_and_create_as_their_names_say) {
  const std::string path = make("data", "0123456789");
  std::unique_ptr<file> held;
  ASSERT_TRUE(file::open(held, path, file::k_read));
  EXPECT_EQ(file::size(held), 10);
  netbuf out = netbuf::from_string(">");
  EXPECT_TRUE(file::read_chunk(held, out, 4));
  EXPECT_TRUE(file::read_chunk(held, out, 100));
  EXPECT_FALSE(file::read_chunk(held, out, 100));
  EXPECT_EQ(out.to_string(), ">0123456789");
  EXPECT_EQ(file::size(held), 10);

  ASSERT_TRUE(file::open(held, path, file::k_update));
  EXPECT_EQ(file::size(held), 10);
  ASSERT_TRUE(file::open(held, path, file::k_write));
  EXPECT_EQ(file::size(held), 0);
  held.reset();
  EXPECT_EQ(file::size(held), 0);

  std::string error;
  // An empty path names no file: each try fails on its own, none is kept
  // in the registry (whose end ignores an empty path).
  for (const int32_t mode : {file::k_write, file::k_write, file::k_read, file::k_write}) {
    EXPECT_FALSE(file::open(held, "", mode, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  }
  EXPECT_FALSE(file::open(held, folder_.file("missing"), file::k_update, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  for (const int32_t mode : {file::k_write, file::k_append, file::k_update_create}) {
    const std::string created = folder_.file("new" + std::to_string(mode));
    ASSERT_TRUE(file::open(held, created, mode, &error)) << error;
    EXPECT_EQ(::access(created.c_str(), F_OK), 0);
  }

  // A new file is made only under a free name, for this user alone, also
  // when the name is a link that leads nowhere.
  const std::string fresh = folder_.file("fresh");
  ASSERT_TRUE(file::open(held, fresh, file::k_create, &error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  held.reset();
  EXPECT_FALSE(file::open(held, fresh, file::k_create, &error));
  EXPECT_NE(error.find("File exists"), std::string::npos) << error;
  const std::string kept = make("kept", "bytes");
  EXPECT_FALSE(file::open(held, kept, file::k_create, &error));
  EXPECT_EQ(vexa_testing::read_file(kept), "bytes");
  const std::string dangling = folder_.file("dangling");
  ASSERT_EQ(::symlink(folder_.file("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(file::open(held, dangling, file::k_create, &error));
  EXPECT_NE(::access(folder_.file("nowhere").c_str(), F_OK), 0);
}

// What is not a regular file of this user is never opened: a folder, a
// link to a file, a FIFO (which would block the run) or a device.
TEST_F(file_test, only_regular_files_are_opened_and_never_through_a_link) {
  const std::string target = make("target", "keep");
  const std::string link = folder_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = folder_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int32_t mode;
    const char* error;
  };
  const Case cases[] = {
      {folder_.path(), file::k_write, "Is a directory"},
      {folder_.path(), file::k_read, "not a regular file of this user"},
      {link, file::k_read, "Too many levels of symbolic links"},
      {link, file::k_write, "Too many levels of symbolic links"},
      {fifo, file::k_read, "not a regular file of this user"},
      {fifo, file::k_append, "No such device or address"},
      {"/dev/null", file::k_update, "not a regular file of this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    std::unique_ptr<file> held;
    std::string error;
    EXPECT_FALSE(file::open(held, c.path, c.mode, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(held);
    // A refused open leaves no registration behind.
    EXPECT_TRUE(ft::register_open(true, c.path));
    std::string registered = c.path;
    ft::unregister_open(true, registered);
  }
  EXPECT_EQ(vexa_testing::read_file(target), "keep");
}

// Sending reads what other users let this one read; only what the plug-in
// writes must be its own.
TEST_F(file_test, another_users_file_is_read_but_never_written) {
  const bool root = ::geteuid() == 0;
  std::string path = make("theirs", "shared bytes");
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  } else {
    path = "/etc/passwd";
  }
  std::unique_ptr<file> held;
  std::string error;
  ASSERT_TRUE(file::open(held, path, file::k_read, &error)) << error;
  netbuf out;
  EXPECT_TRUE(file::read_chunk(held, out, 64));
  held.reset();
  for (const int32_t mode : {file::k_write, file::k_append, file::k_update, file::k_update_create}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(file::open(held, path, mode, &error));
    if (root) {
      EXPECT_EQ(error, "not a regular file of this user");
    }
  }
  if (root) {
    EXPECT_EQ(vexa_testing::read_file(path), "shared bytes");
  }
}

// A second process that honours the locks: it cannot lock a file the
// plug-in holds, and a file it holds is neither emptied nor deleted.
class other_process_test : public file_test {
protected:
  // Runs python3 holding the named lock on path until release().
  void hold_in_other_process(const std::string& path) {
    control_ = folder_.file("control");
    ASSERT_EQ(::mkfifo(control_.c_str(), 0600), 0);
    const std::string script =
        "import fcntl, sys\n"
        "f = open(sys.argv[1], 'r+')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "print('locked', flush=True)\n"
        "open(sys.argv[2]).read()\n";
    const std::string script_path = folder_.file("hold.py");
    vexa_testing::write_file(script_path, script);
    const std::string command = vexa_testing::python_command() + " " + script_path + " '" + path + "' '" + control_ + "'";
    holder_ = ::popen(command.c_str(), "r");
    ASSERT_NE(holder_, nullptr);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, holder_), nullptr);
    ASSERT_EQ(std::string(line), "locked\n");
  }
  void release() {
    if (!holder_) return;
    const int end = ::open(control_.c_str(), O_WRONLY);
    if (end >= 0) ::close(end);
    EXPECT_EQ(::pclose(holder_), 0);
    holder_ = nullptr;
  }
  void TearDown() override { release(); }

  std::string control_;
  FILE* holder_ = nullptr;
};

TEST_F(other_process_test, a_file_being_received_cannot_be_locked_by_another_process) {
  const std::string path = make("part", "abc");
  std::unique_ptr<file> held;
  ASSERT_TRUE(file::open(held, path, file::k_append));
  const std::string script =
      "import fcntl, sys\n"
      "f = open(sys.argv[1], 'r+')\n"
      "try:\n"
      "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "    print('locked')\n"
      "except OSError:\n"
      "    print('refused')\n";
  const std::string script_path = folder_.file("try.py");
  vexa_testing::write_file(script_path, script);
  const std::string command = vexa_testing::python_command() + " " + script_path + " '" + path + "'";
  EXPECT_EQ(vexa_testing::run_tool(command, ""), "refused\n");
  held.reset();
  EXPECT_EQ(vexa_testing::run_tool(command, ""), "locked\n");
}

TEST_F(other_process_test, a_file_locked_elsewhere_keeps_its_bytes) {
  const std::string path = make("busy", "the user's bytes");
  hold_in_other_process(path);
  std::unique_ptr<file> held;
  std::string error;
  EXPECT_FALSE(file::open(held, path, file::k_write, &error));
  EXPECT_EQ(error, "File cannot be locked");
  EXPECT_EQ(vexa_testing::thrown_text([&] { ft::delete_locked_file(path); }), "file locked");
  EXPECT_EQ(vexa_testing::read_file(path), "the user's bytes");
  release();
  ft::delete_locked_file(path);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(file_test, delete_locked_file_refuses_a_file_in_use_and_what_is_not_a_file) {
  const std::string path = make("open", "bytes");
  std::unique_ptr<file> reader;
  ASSERT_TRUE(file::open(reader, path, file::k_read));
  EXPECT_EQ(vexa_testing::thrown_text([&] { ft::delete_locked_file(path); }), "file locked");
  EXPECT_EQ(vexa_testing::read_file(path), "bytes");
  reader.reset();

  const std::string link = folder_.file("planted");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(vexa_testing::thrown_text([&] { ft::delete_locked_file(link); }), "file locked");
  struct stat info {};
  EXPECT_EQ(::lstat(link.c_str(), &info), 0);

  ft::delete_locked_file(path);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // Nothing there: nothing to refuse, and nothing is made.
  for (const char* missing : {"never", "no/such/folder/part"}) {
    SCOPED_TRACE(missing);
    const std::string nowhere = folder_.file(missing);
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { ft::delete_locked_file(nowhere); }), "no exception");
    EXPECT_NE(::access(nowhere.c_str(), F_OK), 0);
  }
}

}  // namespace
