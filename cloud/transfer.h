// Remote upgrade and log upload: the "up" and "ulf" handlers, the two
// detached threads and their outcome reports.
//
// transfer.cpp   the command handlers, the two threads and their reports
// transfer_curl.cpp   the libcurl side: length query, download, upload
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud.h"
#include "frame.h"

struct cJSON;  // <cjson/cJSON.h>

namespace kiv::cloud {

// File server of an "up" or "ulf" command (873 bytes, texts NUL-terminated).
struct FileServer {
  uint8_t protocol;  // 1 "sftp" object, 0 "ftp" object
  char host[32];
  char port[8];
  char user[32];
  char pass[32];
  char path[512];
  char file_name[256];
};
static_assert(sizeof(FileServer) == 873, "file-server record");

// 1 while an upgrade runs: set and cleared by its thread only.
extern std::atomic<uint8_t> is_upgrade;

// The handlers of "up" and "ulf": fill `server` from "c" (a cJSON object);
// always 0, the outcome in error (0/1) and info (at most 49 characters).
int topica_deal_up(const cJSON* c, FileServer& server, int& error, char* info, size_t info_size);
int topica_deal_ulf(const cJSON* c, FileServer& server, int& error, char* info, size_t info_size);
// Start the detached threads; `req` is the command's record (its topic and id
// are answered by the final report). 0, or -1 when the thread cannot start.
int start_upgrade(const FileServer& server, const CloudRecord& req);
int start_log_upload(const FileServer& server, const CloudRecord& req);

// Largest firmware image the agent downloads, in bytes.
inline constexpr int64_t kMaxImageSize = 32000000;

// Every file of a transfer lives in a directory of its own, made with
// mkdtemp under the download or archive directory and named this prefix and
// six letters or digits: a name from the cloud never meets a file of the
// device, two transfers never share a file, and what a killed agent left
// behind is known by its name at the next start.
inline constexpr std::string_view kTransferDirPrefix = ".kiv_cloud_xfer.";
bool is_transfer_dir_name(std::string_view name);

// Removes the transfer directories an earlier run left in the download and
// archive directories (kiv_cloud.path ftp_bin_path, ftp_log_path); how many.
// Run at start, before any transfer.
int remove_transfer_leftovers();

// Log uploads running at once; later ones wait for a turn.
inline constexpr int kMaxLogUploads = 3;
// Log uploads now running, and those waiting for one of the kMaxLogUploads turns.
struct LogUploadCounts {
  int running = 0;
  int waiting = 0;
};
LogUploadCounts log_upload_counts();

// The libcurl result names without their prefix, indexed by result code;
// entry 0 reads "GET_FILE_OK". Codes past the table read "CURL_LAST".
const char* curlerr(int code);

// SSH settings of the SFTP transfers (package kiv_cloud, section path):
// ssh_known_hosts names a known-hosts file; when set, the server's host key
// must be listed in it. ssh_key_file names a private key for key
// authentication (the command's password is tried as well).
struct SshSettings {
  std::string known_hosts;  // sandbox path, "" when not configured
  std::string key_file;     // sandbox path, "" when not configured
};
SshSettings read_ssh_settings();

// URL of a file on the command's server: sftp:// or ftp://, host, port, then
// "/" + remote path + name with every byte outside the URL's unreserved set
// (and "/" of the path) percent-escaped, so a path cannot change the request.
std::string transfer_url(const FileServer& server, bool sftp, std::string_view name);

// Remote length in bytes of the file at url from a body-less request; -1
// when the server does not tell. code receives the libcurl result.
int64_t get_download_file_lenth(const std::string& url, const FileServer& server,
                                 const SshSettings& ssh, int& code);

// Downloads server.file_name into dir (a sandbox path). 0 when a complete
// file of the announced length now lies at dir/file_name; else a libcurl
// result code or 1, and nothing new is left in dir. msg receives the
// report text ("UPDATE[0]:GET_FILE_OK", "UPDATE: CHECK_FILE_SIZE_FAILED", ...).
int file_get(const FileServer& server, const std::string& dir, std::string& msg);

// Uploads dir/server.file_name to the server, over SFTP when the command
// carried an "sftp" object. The libcurl result code (0 uploaded); 1 when
// libcurl cannot be set up or the local file cannot be opened. msg "get:%d"
// or "open failed".
int file_put(const FileServer& server, const std::string& dir, std::string& msg);

// Size in bytes of a local file, -1 when it cannot be read.
int64_t file_get_size(const std::string& path);

// Where the threads' outcome goes: the final "upReport"/"ulfReport" and the
// control event that ends the process after an accepted upgrade. The agent
// uses publish_a_report and post_event; tests install recorders.
struct TransferHooks {
  int (*report)(const CloudRecord& req, const char* name, int status, const char* des);
  int (*event)(long type);
};
void set_transfer_hooks(const TransferHooks& hooks);
void reset_transfer_hooks();

// Thread bodies (argument: a heap job made by start_upgrade /
// start_log_upload, freed by the thread); both detach themselves.
void* p_upgrade(void* arg);
void* p_upreport(void* arg);

// Name of the log archive: <hostname>_LOG_<sn>_<YYYY-MM-DDhhmmss>.tar.gz,
// every character outside [A-Za-z0-9._-] of host name and SN replaced by '_'.
std::string log_archive_name(std::string_view hostname, std::string_view sn, long now);

}  // namespace kiv::cloud
