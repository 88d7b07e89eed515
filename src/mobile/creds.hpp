// The pairing credentials in `mobile.json`: the token a phone proves itself with and the relay
// room. Read once and held: one process-wide lock covers every read, creation and write, so racing
// first calls agree on one value; the file is written atomically, 0600. Only a missing file means
// "not paired yet"; a value that cannot be saved is still the one held, so the token handed out is
// the one the sessions accept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace quelt_lib::mobile {

struct MobileCreds {
  std::string token;
  std::string room;
};

std::filesystem::path mobile_creds_path();

// The file as it is now (not the held pairing); both empty when it is missing, unreadable or does
// not parse.
MobileCreds read_mobile_creds();
core::Status write_mobile_creds(const MobileCreds& creds);

// Created (UUID v4) and saved when the file has none. Empty only while the pairing has never been
// read and the file cannot be read now (an empty token accepts nobody).
std::string mobile_token();
std::string mobile_room();

// Forgets the pairing: deletes the file and the held values, so the next call creates fresh ones.
// When the file cannot be removed, a new pairing is held (and saved over it where possible) and
// the failure says so; either way the old token is gone for this run.
core::Status unpair_mobile_creds();
// The same with the failure left aside (a reset before the first use).
void forget_mobile_creds();

inline constexpr const char* kPairingUnreadable = "配对信息暂时无法读取（mobile.json），请稍后重试";
inline constexpr const char* kUnpairFileKept = "已解除配对，但无法删除 mobile.json，新的配对信息仅在本次运行内有效";

// Moves on whenever the token may have changed (a new token created, the pairing forgotten);
// sessions that authenticated under an older value end.
uint64_t pairing_epoch();

}  // namespace quelt_lib::mobile
