// kiv_altsend run as a process in a sandbox; the test reads what it queued
// through a service handle on "altserver" in the same sandbox.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/event_record.h"
#include "kiv/msg_queue.h"
#include "sandbox.h"

namespace {

// Removes the kernel queues of every key file in the sandbox's key directory
// at the end of a test (declared after the sandbox, so it runs first).
class QueueJanitor {
 public:
  explicit QueueJanitor(std::string key_dir) : key_dir_(std::move(key_dir)) {}
  QueueJanitor(const QueueJanitor&) = delete;
  QueueJanitor& operator=(const QueueJanitor&) = delete;
  ~QueueJanitor() {
    DIR* d = ::opendir(key_dir_.c_str());
    if (d == nullptr) {
      return;
    }
    while (dirent* e = ::readdir(d)) {
      key_t key = e->d_name[0] == '.' ? -1 : kiv::queue_key((key_dir_ + "/" + e->d_name).c_str());
      int id = key == -1 ? -1 : ::msgget(key, 0);
      if (id >= 0) {
        ::msgctl(id, IPC_RMID, nullptr);
      }
    }
    ::closedir(d);
  }

 private:
  std::string key_dir_;
};

// One record as it was queued, decoded from raw bytes at the record's fixed
// offsets rather than through the struct.
struct Queued {
  long mtype = 0;
  key_t reply_key = 0;
  std::vector<unsigned char> bytes;

  int32_t i32(size_t off) const {
    int32_t v;
    std::memcpy(&v, bytes.data() + off, sizeof v);
    return v;
  }
  int64_t i64(size_t off) const {
    int64_t v;
    std::memcpy(&v, bytes.data() + off, sizeof v);
    return v;
  }
  // The text in a field of `width` bytes, which must hold its terminating NUL.
  std::string text(size_t off, size_t width) const {
    const char* p = reinterpret_cast<const char*>(bytes.data() + off);
    size_t n = strnlen(p, width);
    return n == width ? std::string("<unterminated>") : std::string(p, n);
  }
};

class AltSend : public ::testing::Test {
 protected:
  kiv::test::Output altsend(std::vector<std::string> args) {
    args.insert(args.begin(), kiv::test::bin("kiv_altsend"));
    return kiv::test::run(args, {}, {"KIV_ROOT=" + sb_.root()});
  }

  // Takes every queued message off "altserver".
  std::vector<Queued> drain() {
    std::vector<Queued> out;
    kiv::msg_handle service{};
    if (kiv::msg_service_init(&service, "altserver") != 0) {
      ADD_FAILURE() << "service set-up failed";
      return out;
    }
    unsigned char buf[2048];
    for (int n; (n = kiv::msg_service_recv_onwait(&service, buf, sizeof buf)) >= 0;) {
      out.push_back({service.mtype, service.ckey, std::vector<unsigned char>(buf, buf + n)});
    }
    return out;
  }

  kiv::test::Sandbox sb_;
  QueueJanitor queues_{sb_.path("/tmp/ipc/msgqueue")};
};

TEST_F(AltSend, QueuesOneTypeOneRecordWithTheGivenFields) {
  auto r = altsend({"-n", "di1on", "-s", "1700000000", "-m", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  const Queued& q = msgs[0];
  EXPECT_EQ(q.mtype, 1);
  ASSERT_EQ(q.bytes.size(), 1208u);
  EXPECT_EQ(q.reply_key, kiv::queue_key(sb_.path("/tmp/ipc/msgqueue/altserver-c-kiv_altsend").c_str()));
  EXPECT_EQ(q.i32(0), 0);
  EXPECT_EQ(q.bytes[4], 0);
  EXPECT_EQ(q.i32(8), 0);
  EXPECT_EQ(q.i64(16), 1700000000);
  EXPECT_EQ(q.text(24, 128), "");
  EXPECT_EQ(q.text(152, 32), "di1on");
  EXPECT_EQ(q.text(184, 1024), "x");
  // Cleared before filling: the only non-zero bytes are the time stamp's
  // three (0x6553F100) and the two texts.
  EXPECT_EQ(std::count(q.bytes.begin(), q.bytes.end(), 0), 1208 - 3 - 5 - 1);
}

TEST_F(AltSend, FillsEveryOptionAndIgnoresTheType) {
  auto r = altsend({"-t", "3", "-r", "-f", "/tmp/altret", "-o", "30", "-n", "calltest", "-s", "-5"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  const Queued& q = msgs[0];
  EXPECT_EQ(q.bytes[4], 1);
  EXPECT_EQ(q.i32(8), 30);
  EXPECT_EQ(q.i64(16), -5);
  EXPECT_EQ(q.text(24, 128), "/tmp/altret");
  EXPECT_EQ(q.text(152, 32), "calltest");
  EXPECT_EQ(q.text(184, 1024), "");
}

TEST_F(AltSend, TextsAreCutToTheirFields) {
  auto r = altsend({"-n", std::string(40, 'n'), "-f", std::string(200, 'f'), "-m", std::string(3000, 'm')});
  ASSERT_EQ(r.status, 0) << r.err;
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text(152, 32), std::string(31, 'n'));
  EXPECT_EQ(msgs[0].text(24, 128), std::string(127, 'f'));
  EXPECT_EQ(msgs[0].text(184, 1024), std::string(1023, 'm'));
}

TEST_F(AltSend, MessageArrivesByteExact) {
  const std::string text = "it's \"$(reboot)\" `id`; a\\b $HOME | x";
  auto r = altsend({"-n", "socka", "-m", text});
  ASSERT_EQ(r.status, 0) << r.err;
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text(184, 1024), text);
}

TEST_F(AltSend, EventsWaitForTheServiceInArrivalOrder) {
  ASSERT_EQ(altsend({"-n", "first"}).status, 0);
  ASSERT_EQ(altsend({"-n", "second"}).status, 0);
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text(152, 32), "first");
  EXPECT_EQ(msgs[1].text(152, 32), "second");
}

TEST_F(AltSend, WithoutANameNothingIsSent) {
  for (const auto& args : {std::vector<std::string>{"-m", "x"}, std::vector<std::string>{"-n", "", "-m", "x"}}) {
    auto r = altsend(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(sb_.exists("/tmp/ipc/msgqueue/altserver-s"));
}

TEST_F(AltSend, HelpAndUnknownOptionsPrintTheUsage) {
  const std::string usage =
      " -t msgtype\n -n msgname\n -s time stamp\n -r returnenable\n -f returnmsgsavefile\n"
      " -o timeout\n -m message send to server\n     ";
  for (const char* opt : {"-h", "-x"}) {
    auto r = altsend({opt, "-n", "di1on"});
    EXPECT_EQ(r.status, 255) << opt;
    EXPECT_EQ(r.out, usage) << opt;
  }
  EXPECT_FALSE(sb_.exists("/tmp/ipc/msgqueue/altserver-s"));
}

}  // namespace
