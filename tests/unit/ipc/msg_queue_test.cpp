/*
 * Checks the System V message-queue layer that services and clients share. Each name gets a key
 * file under /tmp/ipc/msgqueue in the sandbox, that file's key names a kernel queue, and clients
 * send records of message type, their own reply key and payload to the service queue. The MsgQueue
 * fixture joins a service "svc" and a client through connect(), which clears stale queues under
 * the same keys, and QueueJanitor removes the kernel queues afterwards. A service answers the
 * client whose reply key came with its last message, so a receive must come before a send. Tests
 * compare the Standard and Cloud profiles, which differ in key file names, printed text and return
 * codes.
 */
#include "kiv/msg_queue.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv/event_record.h"
#include "kiv/paths.h"
#include "kiv/profile.h"
#include "sandbox.h"

namespace {

using ::testing::HasSubstr;
using kiv::msg_handle;

// The key directory is relative to the sandbox root and becomes a real path through sb_.path.
constexpr const char* kKeyDir = "/tmp/ipc/msgqueue";

// Removes the kernel queues a test made: those of every key file in the
// sandbox's key directory, and any key handed to track(). Declared after the
// sandbox so that it runs while the key files still exist.
class QueueJanitor {
 public:
  explicit QueueJanitor(std::string key_dir) : key_dir_(std::move(key_dir)) {}
  QueueJanitor(const QueueJanitor&) = delete;
  QueueJanitor& operator=(const QueueJanitor&) = delete;
  // Keys are gathered from each key file left in the directory, plus the tracked ones. A key of -1
  // could not be made. IPC_PRIVATE is skipped because msgget with it creates a new queue rather
  // than finding one.
  ~QueueJanitor() {
    if (DIR* d = ::opendir(key_dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        // Skips "." and "..", and any other name that starts with a dot.
        if (e->d_name[0] != '.') {
          track(kiv::queue_key((key_dir_ + "/" + e->d_name).c_str()));
        }
      }
      ::closedir(d);
    }
    for (key_t key : keys_) {
      int id = key == -1 || key == IPC_PRIVATE ? -1 : ::msgget(key, 0);
      if (id >= 0) {
        ::msgctl(id, IPC_RMID, nullptr);
      }
    }
  }
  // Tracking covers queues whose key file is gone or was made again, because a remade file has a
  // new inode and so a new key.
  void track(key_t key) { keys_.push_back(key); }

 private:
  std::string key_dir_;
  std::vector<key_t> keys_;
};

// IPC_PRIVATE is refused for the same reason as in the janitor.
bool queue_exists(key_t key) { return key != IPC_PRIVATE && ::msgget(key, 0) >= 0; }

// If the queue is missing, msgget returns -1 and msgctl fails, so the zero-filled struct comes
// back and all counts read as 0.
msqid_ds queue_stat(key_t key) {
  msqid_ds st{};
  ::msgctl(::msgget(key, 0), IPC_STAT, &st);
  return st;
}

// A negative length becomes "<fail>", so a failed receive shows up in the comparison rather than
// as bytes from the buffer.
std::string text_of(const char* buf, int n) { return n < 0 ? std::string("<fail>") : std::string(buf, static_cast<size_t>(n)); }

class MsgQueue : public ::testing::Test {
 protected:
  void TearDown() override { kiv::set_program_profile(kiv::Profile::Standard); }

  // A running service "svc" and a client "cli" of it (mtype 1).
  void connect(msg_handle& service, msg_handle& client, const char* cname = "cli") {
    // The first pair of calls creates the key files, which fixes the keys that the loop below
    // clears.
    ASSERT_EQ(kiv::msg_service_init(&service, "svc"), 0);
    ASSERT_EQ(kiv::msg_client_init(&client, cname, "svc"), 0);
    // Keys come from inode numbers, so a queue left behind by a killed
    // run can carry this sandbox's key: start both queues empty.
    for (key_t key : {service.skey, client.ckey}) {
      int id = ::msgget(key, 0);
      if (id >= 0) {
        ::msgctl(id, IPC_RMID, nullptr);
      }
    }
    ASSERT_EQ(kiv::msg_service_init(&service, "svc"), 0);
    ASSERT_EQ(kiv::msg_client_init(&client, cname, "svc"), 0);
    // Messages from this client carry type 1 unless a test changes it.
    client.mtype = 1;
  }

  int client_send(msg_handle& client, const std::string& text) {
    return kiv::msg_client_send(&client, text.data(), static_cast<int>(text.size()));
  }

  kiv::test::Sandbox sb_;
  // Built from the sandbox path, so it cleans this test's key directory and no other.
  QueueJanitor queues_{sb_.path(kKeyDir)};
};

// Without the service's key file, msg_client_init returns -1. It reports ftok on stderr, prints
// the path it wanted on stdout, and does not create that file itself.
TEST_F(MsgQueue, ClientInitBeforeTheServiceExistsFailsWithTheKeyFilePath) {
  msg_handle client{};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kiv::msg_client_init(&client, "cli", "svc"), -1);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(err, HasSubstr("fail to ftok"));
  EXPECT_EQ(out, "error :spath = " + sb_.path("/tmp/ipc/msgqueue/svc-s") + "\n");
  EXPECT_FALSE(sb_.exists("/tmp/ipc/msgqueue/svc-s"));
}

// A plain file at /tmp/ipc stops the key directory from being made, so no key file exists and skey
// stays 0.
TEST_F(MsgQueue, ServiceInitFailsWhenNoKeyFileCanBeMade) {
  sb_.write("/tmp/ipc", "a file where the key directory belongs");
  msg_handle service{};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kiv::msg_service_init(&service, "svc"), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("fail to ftok"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "error :spath = " + sb_.path("/tmp/ipc/msgqueue/svc-s") + "\n");
  EXPECT_EQ(service.skey, 0);
}

// msg_client_init_2 creates both key files and reports the missing service queue on stderr, yet
// still succeeds. A message sent then waits in the service queue. The service, started later,
// opens the same key and receives it with the client's type and reply key.
TEST_F(MsgQueue, ClientInit2LeavesAMessageForAServiceThatStartsLater) {
  msg_handle client{};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(kiv::msg_client_init_2(&client, "cli", "svc"), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("fail to msgget"));
  EXPECT_TRUE(sb_.exists("/tmp/ipc/msgqueue/svc-s"));
  EXPECT_TRUE(sb_.exists("/tmp/ipc/msgqueue/svc-c-cli"));
  EXPECT_STREQ(client.cname, "cli");
  EXPECT_STREQ(client.sname, "cli");
  client.mtype = 1;
  ASSERT_EQ(client_send(client, "hello"), 0);

  msg_handle service{};
  ASSERT_EQ(kiv::msg_service_init(&service, "svc"), 0);
  EXPECT_EQ(service.skey, client.skey);
  EXPECT_STREQ(service.sname, "svc");
  char buf[64] = {};
  EXPECT_EQ(text_of(buf, kiv::msg_service_recv_onwait(&service, buf, sizeof buf)), "hello");
  EXPECT_EQ(service.mtype, 1);
  EXPECT_EQ(service.ckey, client.ckey);
}

// The service key is the key of its own key file. The queue is created readable and writable by
// everyone (mode 0666).
TEST_F(MsgQueue, KeysComeFromTheSandboxKeyFiles) {
  msg_handle service{};
  ASSERT_EQ(kiv::msg_service_init(&service, "svc"), 0);
  EXPECT_EQ(service.skey, kiv::queue_key(sb_.path("/tmp/ipc/msgqueue/svc-s").c_str()));
  EXPECT_TRUE(queue_exists(service.skey));
  EXPECT_EQ(queue_stat(service.skey).msg_perm.mode & 0777, 0666);
}

// On the device a key is ftok's; under a sandbox root it keeps 24 bits of the
// key file's inode (ftok keeps 16), so the sandboxes sharing this machine's
// queues do not meet in one.
TEST_F(MsgQueue, SandboxKeysKeepTwentyFourBitsOfTheInode) {
  const std::string file = sb_.path("/tmp/ipc/msgqueue/svc-s");
  sb_.write("/tmp/ipc/msgqueue/svc-s", "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const key_t in_sandbox = kiv::queue_key(file.c_str());
  EXPECT_EQ(static_cast<uint32_t>(in_sandbox) & 0xFFFFFFu, static_cast<uint32_t>(st.st_ino) & 0xFFFFFFu);
  EXPECT_GT(in_sandbox, 0xFFFFFF) << "the top byte is never 0";
  // A key file that does not exist yields -1.
  EXPECT_EQ(kiv::queue_key(sb_.path("/tmp/ipc/msgqueue/none-s").c_str()), -1);

  // Unsetting KIV_ROOT selects the device rule for one call. The root is put back at once, so the
  // sandbox works again for the rest of the test.
  const std::string root = kiv::sandbox_root();
  ::unsetenv("KIV_ROOT");
  const key_t on_device = kiv::queue_key(file.c_str());
  ::setenv("KIV_ROOT", root.c_str(), 1);
  EXPECT_EQ(on_device, ::ftok(file.c_str(), kiv::kMsgProjectId));
}

// Every receive flavour leaves a message that does not fit in the queue.
struct OversizedCase {
  const char* name;
  // The receive under test. All three flavours take handle, buffer and size, and return the length
  // or -1.
  int (*recv)(msg_handle*, void*, int);
  bool reports;  // prints "msgrcv error"
};

class MsgQueueOversized : public MsgQueue, public ::testing::WithParamInterface<OversizedCase> {};

// A 100-byte message offered a 50-byte buffer is refused with -1 and left in the queue (msg_qnum
// 1). A second receive with 128 bytes then gets it whole. Of the three flavours, only nowait stays
// silent on the refusal.
TEST_P(MsgQueueOversized, IsNotDeliveredInPartAndStaysQueued) {
  msg_handle service{}, client{};
  connect(service, client);
  const std::string big(100, 'b');
  ASSERT_EQ(client_send(client, big), 0);

  char buf[128] = {};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetParam().recv(&service, buf, 50), -1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("msgrcv error") != std::string::npos, GetParam().reports) << err;
  EXPECT_EQ(queue_stat(service.skey).msg_qnum, 1u);

  EXPECT_EQ(text_of(buf, GetParam().recv(&service, buf, sizeof buf)), big);
}

// The lambda names each instance after its case, so failures read as blocking, nowait or polling.
INSTANTIATE_TEST_SUITE_P(Receives, MsgQueueOversized,
                         ::testing::Values(OversizedCase{"blocking", kiv::msg_service_recv, true},
                                           OversizedCase{"nowait", kiv::msg_service_recv_onwait, false},
                                           OversizedCase{"polling", kiv::msg_service_recv_2, true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The failing receive puts a 100-byte message into 16 bytes after the service's key file is
// removed. In Standard the key file comes back and stderr gets output, while Cloud leaves both
// alone. A remade file has a new inode and so a new key, so both the client's copy of the old key
// and the service's current key are tracked.
TEST_F(MsgQueue, ReceiveFailureSetsTheServiceUpAgainExceptInTheCloudAgent) {
  for (auto profile : {kiv::Profile::Standard, kiv::Profile::Cloud}) {
    SCOPED_TRACE(profile == kiv::Profile::Cloud ? "cloud" : "standard");
    kiv::set_program_profile(profile);
    msg_handle service{}, client{};
    ::testing::internal::CaptureStdout();
    connect(service, client);
    ASSERT_EQ(client_send(client, std::string(100, 'x')), 0);
    ::unlink(sb_.path("/tmp/ipc/msgqueue/svc-s").c_str());

    char buf[16];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kiv::msg_service_recv(&service, buf, sizeof buf), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    queues_.track(client.skey);
    queues_.track(service.skey);
    const bool cloud = profile == kiv::Profile::Cloud;
    EXPECT_EQ(sb_.exists("/tmp/ipc/msgqueue/svc-s"), !cloud);
    EXPECT_EQ(err.empty(), cloud) << err;

    // Start the next round from a clean queue.
    ::msgctl(::msgget(client.skey, 0), IPC_RMID, nullptr);
  }
}

// The polling receive copies the message type into service.mtype and the reply key into
// service.ckey, as the blocking one does.
TEST_F(MsgQueue, PollingReceiveDeliversAQueuedMessage) {
  msg_handle service{}, client{};
  connect(service, client);
  client.mtype = 5;
  ASSERT_EQ(client_send(client, "poll"), 0);
  char buf[16];
  EXPECT_EQ(text_of(buf, kiv::msg_service_recv_2(&service, buf, sizeof buf)), "poll");
  EXPECT_EQ(service.mtype, 5);
  EXPECT_EQ(service.ckey, client.ckey);
}

// The service has no fixed client: each receive replaces mtype and ckey. So "to a" reaches a's
// queue and "to b" reaches b's, each with the type set just before its send.
TEST_F(MsgQueue, RepliesGoToTheClientOfTheLastMessage) {
  msg_handle service{}, a{}, b{};
  connect(service, a, "a");
  ASSERT_EQ(kiv::msg_client_init(&b, "b", "svc"), 0);
  b.mtype = 4;
  char buf[32];

  ASSERT_EQ(client_send(a, "from a"), 0);
  ASSERT_EQ(text_of(buf, kiv::msg_service_recv(&service, buf, sizeof buf)), "from a");
  EXPECT_EQ(service.mtype, 1);  // every receive replaces the type
  service.mtype = 2;
  ASSERT_EQ(kiv::msg_service_send(&service, "to a", 4), 0);
  ASSERT_EQ(client_send(b, "from b"), 0);
  ASSERT_EQ(text_of(buf, kiv::msg_service_recv(&service, buf, sizeof buf)), "from b");
  EXPECT_EQ(service.mtype, 4);
  service.mtype = 3;
  ASSERT_EQ(kiv::msg_service_send_nowait(&service, "to b", 4), 0);

  EXPECT_EQ(text_of(buf, kiv::msg_client_recv_nowait(&a, buf, sizeof buf)), "to a");
  EXPECT_EQ(a.mtype, 2);
  EXPECT_EQ(text_of(buf, kiv::msg_client_recv(&b, buf, sizeof buf)), "to b");
  EXPECT_EQ(b.mtype, 3);
  ::testing::internal::CaptureStderr();
  // Both client queues are empty again, so the no-wait receives fail. Their error text is captured
  // and dropped.
  EXPECT_EQ(kiv::msg_client_recv_nowait(&a, buf, sizeof buf), -1);
  EXPECT_EQ(kiv::msg_client_recv_nowait(&b, buf, sizeof buf), -1);
  ::testing::internal::GetCapturedStderr();
}

// An empty payload still queues one message of 4 bytes, the reply key alone. The receive returns 0
// and records the key, so the service can answer with another empty message.
TEST_F(MsgQueue, ZeroLengthPayloadTravelsAsTheReplyKeyAlone) {
  msg_handle service{}, client{};
  connect(service, client);
  char buf[8] = {};
  ASSERT_EQ(kiv::msg_client_send(&client, buf, 0), 0);
  msqid_ds st = queue_stat(service.skey);
  EXPECT_EQ(st.msg_qnum, 1u);
  EXPECT_EQ(st.msg_cbytes, 4u);
  EXPECT_EQ(kiv::msg_service_recv(&service, buf, sizeof buf), 0);
  EXPECT_EQ(service.ckey, client.ckey);

  service.mtype = 1;
  ASSERT_EQ(kiv::msg_service_send(&service, buf, 0), 0);
  EXPECT_EQ(kiv::msg_client_recv_nowait(&client, buf, sizeof buf), 0);
}

TEST_F(MsgQueue, WireLayoutIsTypeReplyKeyPayload) {
  msg_handle service{}, client{};
  connect(service, client);
  client.mtype = 9;
  ASSERT_EQ(client_send(client, "abc"), 0);

  // Read the raw message as another program would.
  unsigned char raw[64] = {};
  // msgrcv's size leaves out the leading long, so the 7 bytes are the 4-byte reply key and the
  // 3-byte payload.
  ssize_t got = ::msgrcv(::msgget(service.skey, 0), raw, sizeof raw - sizeof(long), 0, IPC_NOWAIT);
  ASSERT_EQ(got, 3 + 4);
  long type;
  int32_t reply;
  std::memcpy(&type, raw, sizeof type);
  std::memcpy(&reply, raw + sizeof(long), sizeof reply);
  EXPECT_EQ(type, 9);
  EXPECT_EQ(reply, client.ckey);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + sizeof(long) + 4, 3), "abc");

  // And a raw message written by hand is read by the service.
  std::memset(raw, 0, sizeof raw);
  // A hand-made message carrying 0x12345678 shows the service copies whatever reply key the
  // message holds into ckey.
  type = 7;
  reply = 0x12345678;
  std::memcpy(raw, &type, sizeof type);
  std::memcpy(raw + sizeof(long), &reply, sizeof reply);
  std::memcpy(raw + sizeof(long) + 4, "xyz", 3);
  ASSERT_EQ(::msgsnd(::msgget(service.skey, 0), raw, 7, 0), 0);
  char buf[16];
  EXPECT_EQ(text_of(buf, kiv::msg_service_recv_onwait(&service, buf, sizeof buf)), "xyz");
  EXPECT_EQ(service.mtype, 7);
  EXPECT_EQ(service.ckey, 0x12345678);
}

// Sends 1000-byte chunks without waiting until one fails. The 10000 cap ends the loop if the queue
// never fills, and a client failure prints "msgsnd to error".
TEST_F(MsgQueue, NoWaitSendsFailOnAFullQueue) {
  msg_handle service{}, client{};
  connect(service, client);
  const std::string chunk(1000, 'f');
  ::testing::internal::CaptureStderr();
  int sent = 0;
  while (sent < 10000 && kiv::msg_client_send_nowait(&client, chunk.data(), static_cast<int>(chunk.size())) == 0) {
    ++sent;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_LT(sent, 10000);
  EXPECT_THAT(err, HasSubstr("msgsnd to error "));

  // The service's answers fill the client's queue the same way, silently.
  char big[1000];
  // One receive comes first, so the service has the client's reply key to answer to.
  ASSERT_EQ(kiv::msg_service_recv(&service, big, sizeof big), 1000);
  service.mtype = 1;
  ::testing::internal::CaptureStderr();
  int answered = 0;
  while (answered < 10000 && kiv::msg_service_send_nowait(&service, big, sizeof big) == 0) {
    ++answered;
  }
  EXPECT_LT(answered, 10000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// With the service queue removed, the client's send fails at msgget and returns -1.
TEST_F(MsgQueue, SendsToAMissingQueueFail) {
  msg_handle service{}, client{};
  connect(service, client);
  ::msgctl(::msgget(service.skey, 0), IPC_RMID, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(client_send(client, "x"), -1);
  // A service that has received nothing yet has no client to answer.
  EXPECT_EQ(kiv::msg_service_send(&service, "x", 1), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("fail to msgget"));
}

// On an empty queue, Standard returns -1 with "msgrcv error", while Cloud returns 0 and prints
// nothing. Under Cloud, a 0 therefore does not prove an empty message arrived.
TEST_F(MsgQueue, ClientNoWaitReceiveOnAnEmptyQueue) {
  msg_handle service{}, client{};
  connect(service, client);
  char buf[8];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kiv::msg_client_recv_nowait(&client, buf, sizeof buf), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("msgrcv error"));

  kiv::set_program_profile(kiv::Profile::Cloud);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kiv::msg_client_recv_nowait(&client, buf, sizeof buf), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Service names up to 34 characters and client names up to 32 are accepted and stored whole. Names
// of 35 and 33 characters are refused, and so is "../escape".
TEST_F(MsgQueue, NamesThatDoNotFitAreRefused) {
  msg_handle h{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kiv::msg_service_init(&h, std::string(35, 's').c_str()), -1);
  EXPECT_EQ(kiv::msg_client_init_2(&h, std::string(33, 'c').c_str(), "svc"), -1);
  EXPECT_EQ(kiv::msg_service_init(&h, "../escape"), -1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kiv::msg_service_init(&h, std::string(34, 's').c_str()), 0);
  EXPECT_EQ(std::string(h.sname), std::string(34, 's'));
  EXPECT_EQ(kiv::msg_client_init(&h, std::string(32, 'c').c_str(), std::string(34, 's').c_str()), 0);
  EXPECT_EQ(std::string(h.cname), std::string(32, 'c'));
}

// Under Cloud, init and destroy print the queue ids, and the client key file uses -client- instead
// of -c-. Destroy removes both kernel queues, and destroying the removed service again returns -1.
TEST_F(MsgQueue, CloudVariantKeyFilesPrintsAndDestroy) {
  kiv::set_program_profile(kiv::Profile::Cloud);
  msg_handle service{}, client{};
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(kiv::msg_service_init(&service, "main_thread"), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  const int sid = ::msgget(service.skey, 0);
  EXPECT_EQ(out, "*****msg service msgid:" + std::to_string(sid) + "*****\n");

  ::testing::internal::CaptureStdout();
  ASSERT_EQ(kiv::msg_client_init(&client, "msg_thread", "main_thread"), 0);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sb_.exists("/tmp/ipc/msgqueue/main_thread-client-msg_thread"));
  EXPECT_FALSE(sb_.exists("/tmp/ipc/msgqueue/main_thread-c-msg_thread"));
  EXPECT_EQ(client.ckey, kiv::queue_key(sb_.path("/tmp/ipc/msgqueue/main_thread-client-msg_thread").c_str()));
  const int cid = ::msgget(client.ckey, 0);
  EXPECT_EQ(out, std::to_string(client.ckey) + "--\n" + std::to_string(client.skey) + "-ss-\n" +
                     "*****msg client msgid:" + std::to_string(cid) + "*****\n");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kiv::msg_client_destroy(&client), 0);
  EXPECT_EQ(kiv::msg_service_destroy(&service), 0);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "*****msg_client_destroy :msgid:" + std::to_string(cid) + "*****\n" +
                     "*****msg_service_destroy :msgid:" + std::to_string(sid) + "*****\n");
  EXPECT_FALSE(queue_exists(client.ckey));
  EXPECT_FALSE(queue_exists(service.skey));
  EXPECT_EQ(kiv::msg_service_destroy(&service), -1);
}

// A queue created with mode 0000 under the service key cannot be opened by a non-root user.
// msg_service_init then fails with -1 in Standard and -2 in Cloud.
TEST_F(MsgQueue, QueueThatCannotBeOpenedFailsSetUpWithTheVariantsCode) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root opens any queue";
  }
  sb_.write("/tmp/ipc/msgqueue/svc-s", "");
  key_t key = kiv::queue_key(sb_.path("/tmp/ipc/msgqueue/svc-s").c_str());
  // The queue is created before msg_service_init tries it. The janitor later removes it through
  // the key file written above.
  ASSERT_GE(::msgget(key, IPC_CREAT | 0000), 0);
  for (auto [profile, code] : {std::pair{kiv::Profile::Standard, -1}, std::pair{kiv::Profile::Cloud, -2}}) {
    kiv::set_program_profile(profile);
    msg_handle service{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kiv::msg_service_init(&service, "svc"), code);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("fail to msgget"));
  }
}

using MsgQueueDeathTest = MsgQueue;

// EXPECT_DEATH matches a regular expression, so the brackets and backslash in the expected
// assertion text are escaped. The DeathTest suite name makes googletest run these before the other
// tests.
TEST_F(MsgQueueDeathTest, MissingHandleBufferOrNameStopsTheProcess) {
  msg_handle h{};
  char buf[4] = {};
  EXPECT_DEATH(kiv::msg_service_init(nullptr, "svc"), "msg_queue: assertion \"msg != NULL\" failed");
  EXPECT_DEATH(kiv::msg_service_init(&h, ""), "msg_queue: assertion \"sname\\[0\\] != '\\\\0'\" failed");
  EXPECT_DEATH(kiv::msg_client_init(&h, nullptr, "svc"), "msg_queue: assertion \"cname != NULL\" failed");
  EXPECT_DEATH(kiv::msg_client_send(&h, nullptr, 1), "msg_queue: assertion \"msg_ptr != NULL\" failed");
  EXPECT_DEATH(kiv::msg_service_recv(&h, nullptr, 1), "msg_queue: assertion \"msg_ptr != NULL\" failed");
  EXPECT_DEATH(kiv::msg_client_recv_nowait(nullptr, buf, 1), "msg_queue: assertion \"msg != NULL\" failed");
}

// The records that cross the queue keep one layout on every target.
static_assert(kiv::kMsgReplyKeyOffset == sizeof(long));
// The payload follows the long type and the 4-byte reply key, the same layout
// WireLayoutIsTypeReplyKeyPayload reads by hand.
static_assert(kiv::kMsgPayloadOffset == sizeof(long) + 4);
// These size, offset and alignment checks fail the build on any target where the record would be
// laid out differently.
static_assert(sizeof(kiv::EventRecord) == 1208);
static_assert(offsetof(kiv::EventRecord, time) == 16 && alignof(kiv::EventRecord) == 8);
static_assert(offsetof(kiv::EventRecord, name) == 152 && offsetof(kiv::EventRecord, message) == 184);

}  // namespace
