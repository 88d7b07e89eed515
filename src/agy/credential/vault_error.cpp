/*
 * Turns a login vault failure code into its fixed user-facing text with one switch, holding no
 * state.
 */
#include "agy/credential/vault_error.hpp"

namespace quelt_lib::agy_credential {

std::string_view vault_error_message(VaultError error) {
  switch (error) {
    case VaultError::KeychainRead: return "钥匙串读取失败";
    case VaultError::KeychainWrite: return "钥匙串写入失败";
    case VaultError::MirrorRead: return "镜像文件读取失败";
    case VaultError::MirrorWrite: return "镜像文件写入失败";
    case VaultError::VaultRead: return "账号库读取失败";
    case VaultError::VaultWrite: return "账号库写入失败";
    case VaultError::VaultDelete: return "账号库删除失败";
    case VaultError::BackupRead: return "切换备份读取失败";
    case VaultError::BackupWrite: return "切换备份写入失败";
    case VaultError::BackupDelete: return "切换备份清理失败";
    case VaultError::InvalidInput: return "凭据或标识格式不合法";
    case VaultError::KeychainTimeout: return "钥匙串操作超时";
    case VaultError::Unsupported: return "当前平台暂不支持账号库";
  }
  // The switch has no default, so a compiler can warn when a new code lacks a case; only a value
  // outside the enum, such as 13 cast to it, gets here.
  return "钥匙串读取失败";
}

}  // namespace quelt_lib::agy_credential
