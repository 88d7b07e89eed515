// The pairing credentials in `mobile.json`: the token a phone proves itself with and the relay
// room. One process-wide lock covers every read, creation and write, so racing first calls agree
// on one value; the file is written atomically, 0600. A value that cannot be saved is kept in
// memory for the process, so the token handed out is the one the sessions accept.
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

// Both empty when the file is missing, unreadable or does not parse.
MobileCreds read_mobile_creds();
core::Status write_mobile_creds(const MobileCreds& creds);

// Never empty: created (UUID v4) and saved when the file has none.
std::string mobile_token();
std::string mobile_room();

// Forgets the pairing: deletes the file (errors ignored) and the in-memory values, so the next
// call creates fresh ones.
void forget_mobile_creds();

// Moves on whenever the token may have changed (a new token created, the pairing forgotten);
// sessions that authenticated under an older value end.
uint64_t pairing_epoch();

}  // namespace quelt_lib::mobile
