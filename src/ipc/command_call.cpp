#include "ipc/command_call.hpp"

namespace quelt_lib {

namespace json = core::json;

namespace {

std::string arg_message(std::string_view command, std::string_view key, std::string_view reason) {
  std::string m = "invalid args `";
  m += key;
  m += "` for command `";
  m += command;
  m += "`: ";
  m += reason;
  return m;
}

std::string state_message(std::string_view command, std::string_view param) {
  std::string m = "state not managed for field `";
  m += param;
  m += "` on command `";
  m += command;
  m += "`. You must call `.manage()` before using this command";
  return m;
}

}  // namespace

bool names_path_or_name(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"path", "paths",  "cwd",     "dest", "base",
                                               "name", "title", "branch", "baseRef", "id"};
  static constexpr std::string_view kEndings[] = {"Path", "Paths", "Dir", "Name", "Id", "Ids"};
  for (std::string_view k : kKeys) {
    if (key == k) return true;
  }
  for (std::string_view e : kEndings) {
    if (key.size() > e.size() && key.ends_with(e)) return true;
  }
  return false;
}

std::string nul_refused_message(std::string_view key) {
  return "参数 " + std::string(key) + " 含有空字符(NUL),已拒绝";
}

void CommandCall::refuse_nul(std::string_view key, const std::string& value) const {
  if (value.find('\0') != std::string::npos && names_path_or_name(key)) {
    throw ParamError(nul_refused_message(key));
  }
}

void CommandCall::refuse_nul(std::string_view key, const std::vector<std::string>& values) const {
  for (const std::string& value : values) refuse_nul(key, value);
}

ArgError::ArgError(std::string_view command, std::string_view key, std::string_view reason)
    : ParamError(arg_message(command, key, reason)) {}

StateError::StateError(std::string_view command, std::string_view param)
    : ParamError(state_message(command, param)) {}

CommandCall::CommandCall(std::string_view name, Args args, StateRegistry& registry)
    : name_(name), args_(std::move(args)), registry_(registry) {}

const json::Value* CommandCall::lookup(std::string_view key) const {
  if (std::holds_alternative<std::string>(args_)) {
    throw ArgError(name_, key,
                   "command " + name_ + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload");
  }
  const json::Value& object = std::get<json::Value>(args_);
  return object.is_object() ? object.find(key) : nullptr;
}

const json::Value& CommandCall::required_value(std::string_view key) const {
  const json::Value* v = lookup(key);
  if (v == nullptr) {
    throw ArgError(name_, key, "command " + name_ + " missing required key " + std::string(key));
  }
  return *v;
}

const json::Value* CommandCall::optional_value(std::string_view key) const {
  const json::Value* v = lookup(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <>
std::string read_arg<std::string>(const json::Value& v) {
  return json::read_string(v);
}
template <>
bool read_arg<bool>(const json::Value& v) {
  return json::read_bool(v);
}
template <>
uint16_t read_arg<uint16_t>(const json::Value& v) {
  return json::read_u16(v);
}
template <>
uint32_t read_arg<uint32_t>(const json::Value& v) {
  return json::read_u32(v);
}
template <>
uint64_t read_arg<uint64_t>(const json::Value& v) {
  return json::read_u64(v);
}
template <>
int32_t read_arg<int32_t>(const json::Value& v) {
  return json::read_i32(v);
}
template <>
int64_t read_arg<int64_t>(const json::Value& v) {
  return json::read_i64(v);
}
template <>
double read_arg<double>(const json::Value& v) {
  return json::read_f64(v);
}
template <>
json::Value read_arg<json::Value>(const json::Value& v) {
  return v;
}

template <>
std::vector<uint64_t> read_arg<std::vector<uint64_t>>(const json::Value& v) {
  return json::read_list<uint64_t>(v, json::read_u64);
}

template <>
std::vector<std::string> read_arg<std::vector<std::string>>(const json::Value& v) {
  return json::read_list<std::string>(v, json::read_string);
}

}  // namespace quelt_lib
