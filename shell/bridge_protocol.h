#pragma once

// What both page bridges (the window's script messages and the loopback bridge's HTTP calls) agree
// on: the shape of a call, the JSON text sent back, and the script that hands an event to the page.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace shell {

using Json = nlohmann::ordered_json;

struct PageCall {
  std::string method;
  Json args = Json::array();  // positional arguments
};

// {"method": "Name", "args": [...]}; a missing args is an empty list.
base::Result<PageCall> ParsePageCall(const Json& message);
base::Result<PageCall> ParsePageCallText(std::string_view text);
// A message's text parsed, after its nesting was checked (the parser recurses per level): every
// text from the page goes through this.
base::Result<Json> ParseMessageText(std::string_view text);

// JSON text safe to splice into a script or send to a browser: ASCII only, invalid UTF-8 in strings
// (peer texts can hold any bytes) replaced instead of throwing.
std::string EncodeJson(const Json& value);
// A call's answer, {"result": value}, in EncodeJson's form; the value is written in place, not
// copied into a wrapper first (the game list is megabytes of records).
std::string EncodeResult(const Json& result);
// The same around a value already in EncodeJson's form (OperationTable::CallText).
std::string EncodeResultText(std::string_view text);

// A failed call's answer, {"error": {"text": ..., "kind": ..., "field": ..., "fields": [...]}}: the
// page branches on the kind (base::kindName) and the field, and only shows the text. "field" is
// there when set; "fields", [{"field", "text"}, ...], when several arguments were wrong.
Json ErrorJson(const base::Error& error);
std::string EncodeError(const base::Error& error);

// The script the window evaluates to deliver one event; only JSON text is spliced in.
std::string EventScript(std::string_view name, const Json& data);

}  // namespace shell
