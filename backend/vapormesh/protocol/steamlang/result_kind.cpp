/*
 * Sorts Steam's EResult codes into the few base::ErrorKind categories a caller branches on, and
 * builds a base::Error from a code and a message. KindOf holds the whole table. ResultError runs
 * it and puts both the kind and, for guard codes, where the code comes from into the error.
 */
#include "vapormesh/protocol/steamlang/result_kind.h"

namespace vapormesh::steamlang {

// Several codes share one kind, so a caller cannot tell them apart after this call. The field
// points at a string literal, so the returned view stays valid after the call.
ResultKind KindOf(EResult result) {
  using K = base::ErrorKind;
  switch (result) {
    case EResult::EResult_InvalidPassword:
    case EResult::EResult_IllegalPassword:
    case EResult::EResult_RequirePasswordReEntry:
      return {K::kWrongPassword, {}};
    case EResult::EResult_AccountLogonDenied:
    case EResult::EResult_AccountLogonDeniedNoMailSent:
    case EResult::EResult_InvalidLoginAuthCode:
    case EResult::EResult_ExpiredLoginAuthCode:
      // Rejected or expired email codes map here too, so a wrong code asks for the same kind of
      // code as a first logon does.
      return {K::kNeedsGuardCode, "email"};
    case EResult::EResult_AccountLogonDeniedNeedTwoFactorCode:
    case EResult::EResult_TwoFactorCodeMismatch:
      // Both a two-factor demand and a two-factor mismatch ask for a device code.
      return {K::kNeedsGuardCode, "device"};
    case EResult::EResult_RateLimitExceeded:
    case EResult::EResult_AccountLoginDeniedThrottle:
    case EResult::EResult_LimitExceeded:
    case EResult::EResult_AccountActivityLimitExceeded:
      return {K::kRateLimited, {}};
    case EResult::EResult_AccessDenied:
    case EResult::EResult_InsufficientPrivilege:
    case EResult::EResult_Banned:
    case EResult::EResult_Blocked:
    case EResult::EResult_AccountDisabled:
    case EResult::EResult_AccountLocked:
    case EResult::EResult_Suspended:
    case EResult::EResult_Revoked:
    case EResult::EResult_Expired:
    case EResult::EResult_RegionLocked:
    case EResult::EResult_IPBanned:
      return {K::kAccessDenied, {}};
    case EResult::EResult_NotLoggedOn:
      return {K::kNotSignedIn, {}};
    case EResult::EResult_Timeout:
      return {K::kTimedOut, {}};
    case EResult::EResult_Cancelled:
      return {K::kCancelled, {}};
    case EResult::EResult_NoConnection:
    case EResult::EResult_RemoteDisconnect:
    case EResult::EResult_ConnectFailed:
    // TryAnotherCM is grouped with dropped connections.
    case EResult::EResult_TryAnotherCM:
      return {K::kConnectionLost, {}};
    case EResult::EResult_ServiceUnavailable:
      return {K::kUnavailable, {}};
    case EResult::EResult_Busy:
      return {K::kBusy, {}};
    case EResult::EResult_FileNotFound:
    case EResult::EResult_AccountNotFound:
    case EResult::EResult_NoMatch:
      return {K::kNotFound, {}};
    case EResult::EResult_InvalidParam:
    case EResult::EResult_InvalidName:
    case EResult::EResult_InvalidSteamID:
    case EResult::EResult_ValueOutOfRange:
      return {K::kInvalidArgument, {}};
    case EResult::EResult_DiskFull:
      return {K::kNoSpace, {}};
    // Any code not named above ends up here, with an empty field.
    default:
      return {K::kOther, {}};
  }
}

base::Error ResultError(EResult result, std::string text) {
  const ResultKind kind = KindOf(result);
  // The field is copied into an owned string. It is empty except for the two guard-code groups.
  return base::Error(kind.kind, std::move(text), std::string(kind.field));
}

}  // namespace vapormesh::steamlang
