// Option access for the daemons, handlers and tools: two families of
// operations over the configuration store (kiv/uci.h) and a few helpers.
//
// Options are named package.section.option ("kiv_dtu.uart2.baud"); the
// library family also takes package.@type[n].option. Every read and write is
// native: no uci process is started. Writes commit at once.
//
// Command-tool family (results as the platform tool prints them):
//   shell_get, Para_Get, Para_Set, Para_Get_type, Para_Set_type.
// Library family (results and standard-output diagnostics of the library
// calls): set_param, get_uci_param, get_uci_param_new, get_uci_param_ptr,
// get_param_string, get_param_int, set_param_string, set_param_int.
// Helpers: get_param_cmd, atoi_uint32, str_del_char.
//
// A few operations behave the way one program defines them; the program
// selects its variant with kiv::set_program_profile():
//   Profile::Dtu   Para_Get_type clears the destination over the whole
//                  capacity before reading; Para_Set prints "malloc fail!"
//                  when it runs out of memory.
//   Profile::Lte   atoi_uint32 gives 4294967295 for a rejected text.
//   Profile::Cloud get_uci_param ignores its index (the last section in file
//                  order that holds the option wins) and prints every match;
//                  get_param_string / get_param_int do not understand
//                  @type[n] and print their own diagnostics; get_param_int
//                  works in 200 bytes; get_param_cmd prints what it captured.
//
// All operations are reentrant and keep no state between calls.
#pragma once
#include <cstddef>
#include <cstdint>

// Type codes of Para_Get_type / Para_Set_type.
enum ParaType : int {
  PARA_TYPE_U8 = 1,    // unsigned 8-bit, decimal text of at most 3 characters
  PARA_TYPE_U16 = 2,   // unsigned 16-bit, at most 5 characters
  PARA_TYPE_I32 = 3,   // signed 32-bit, at most 10 characters
  PARA_TYPE_TEXT = 4,  // text buffer of the given capacity
};

// ---- command-tool family ---------------------------------------------------

// Runs a command line through /bin/sh (running the line is this operation's
// job) and copies its output: gathered line by line in chunks of at most
// min(n-1, 1023) characters while the gathered text stays below 5120
// characters, then cut to n-1 characters. Line ends are kept.
// 0; -1 when the command cannot be started.
int shell_get(const char* cmd, char* out, size_t n);

// Value of an option of the packages in /etc/config (pending changes of the
// default save directory applied), as "uci get <path> -q" prints it without
// its line end: "" when unset or unreadable, a list as its items joined by a
// space (items holding white space single-quoted). Output limits are those
// of shell_get with capacity n. A path longer than 188 characters (which
// would not fit the tool's 200-byte command text) reads as "".
void Para_Get(const char* path, char* out, size_t n);

// Sets an option and commits its package. The value is stored byte for byte
// as given; an empty value deletes the option. A path holding '=' or a path
// and value longer than the tool's 1024-byte command text are not written.
void Para_Set(const char* path, const char* value);

// Typed read (see ParaType). 1 stored; 0 not stored (rejected text, unknown
// code, capacity smaller than the integer); 255 out of memory. An unset
// option reads as "" and so stores 0 or "" and returns 1.
int Para_Get_type(const char* path, void* dst, size_t capacity, int type);

// Typed write: codes 1..3 written as decimal text, code 4 as is. capacity is
// not used. 1 (the write itself reports nothing); 0 unknown code.
int Para_Set_type(const char* path, const void* src, size_t capacity, int type);

// Decimal text to unsigned 32-bit: digits from the start up to the first
// non-digit. Rejected (0, or 4294967295 under Profile::Lte): an empty text, a
// text longer than 10 characters, a 10-character text above 4294967295.
uint32_t atoi_uint32(const char* text);

// ---- library family ----------------------------------------------------------

// Sets package.section.option to value and commits the package.
// 0 written; -1 the set was refused (bad name, missing package or section,
// unreadable package); else the store's error code of the commit; 1 when an
// argument is missing. Prints "uci_set ret(%d)\n" and, after a good set,
// "uci_commit ret(%d)\n".
int set_param(const char* package, const char* section, const char* option, const char* value);

// Walks the package's sections in file order, numbered from 0, and copies
// (at most capacity-1 characters, terminated) the option's plain value of
// every section that holds it when index < 0 or index is the section's
// number: with index < 0 the last such section wins. section must be given
// but is not compared with section names. 0 (also when nothing matched or
// the package does not load); 1 when package, section, option or dst is
// missing. Under Profile::Cloud index is ignored (last match wins) and
// "get %s cfg ok, %s: %s\n" is printed for every match.
int get_uci_param(const char* package, const char* section, const char* option, char* dst,
                  size_t capacity, int index);

// As get_uci_param, but only a section whose name equals section exactly
// qualifies, and there is no index. 0 when the package loaded; the store's
// load error code otherwise; 1 when an argument is missing. Prints
// "get section name: %s\n" for every section holding the option and
// "get %s cfg ok, %s: %s\n" on a match.
int get_uci_param_new(const char* package, const char* section, const char* option, char* dst,
                      size_t capacity);

// Resolves a whole path (extended syntax, as the tool understands it) and
// copies a non-empty plain option value (at most capacity-1 characters,
// terminated). 0 resolved; -1 not found, with "no found!\n: <error>\n" on
// standard error; 1 when an argument is missing.
int get_uci_param_ptr(const char* path, char* dst, size_t capacity);

// Dotted path split at the first two dots. A section part "@type[n]" selects
// the n-th section of the package (sections of every type counted); without
// it a text read takes the last section holding the option and an integer
// read the first section of the package only. 0 a non-empty value was found;
// -1 otherwise (also "@" without "[").
int get_param_string(const char* path, char* dst, size_t capacity);
int get_param_int(const char* path, int* value);

// Write through set_param (plain names only). When that fails, the write is
// tried once more on the whole path, where the tool's extended section
// syntax (@type[n], counted per type) works; a path without an option part is
// not written. 0 written; -1 not written. Print "set %s ok\n" or
// "set %s err\n" after the first attempt.
int set_param_string(const char* path, const char* value);
int set_param_int(const char* path, int value);

// ---- helpers -------------------------------------------------------------------

// Runs a command line through /bin/sh and copies the first capacity-1 bytes of
// its output, cut at the first CR or LF. 0; -1 when the command cannot be
// started ("get_param_cmd error:%s\n").
int get_param_cmd(const char* cmd, char* dst, size_t capacity);

// Removes every occurrence of c from text in place; returns the position of
// the new terminator (any length of text).
size_t str_del_char(char* text, char c);
