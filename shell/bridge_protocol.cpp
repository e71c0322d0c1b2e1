/*
 * Turns page messages into method calls and builds the JSON texts sent back to the page. Raw text
 * goes through ParsePageCallText, which runs ParseMessageText (depth check, then a parse that does
 * not throw) and then ParsePageCall (shape check). Answers are either a {"result": ...} wrapper or
 * an {"error": ...} body built from ErrorJson, and both are written out through EncodeJson. Event
 * scripts splice in only encoded JSON text.
 */
#include "shell/bridge_protocol.h"

#include "app/json_text.h"
#include "app/operations.h"

namespace shell {

base::Result<PageCall> ParsePageCall(const Json& message) {
  if (!message.is_object()) return base::fail(base::ErrorKind::kInvalidArgument, "call must be a JSON object");
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return base::failInvalid("method", "call needs a method name");
  // args starts as an empty list, so a message whose args is missing or null yields a call with no
  // arguments.
  PageCall call{method->get<std::string>(), Json::array()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_array()) return base::failInvalid("args", "call arguments must be a list");
    call.args = *args;
  }
  return call;
}

base::Result<Json> ParseMessageText(std::string_view text) {
  if (auto ok = app::checkJsonDepth(text); !ok) return base::fail(ok.error());
  // With exceptions off, the parser signals malformed text by returning a discarded value instead
  // of throwing.
  auto message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) return base::fail(base::ErrorKind::kInvalidArgument, "call is not valid JSON");
  return message;
}

base::Result<PageCall> ParsePageCallText(std::string_view text) {
  auto message = ParseMessageText(text);
  if (!message) return base::fail(message.error());
  return ParsePageCall(*message);
}

std::string EncodeJson(const Json& value) { return app::encodeJson(value); }

Json ErrorJson(const base::Error& error) {
  Json body = {{"text", error.text()}, {"kind", base::kindName(error.kind())}};
  if (!error.field().empty()) body["field"] = error.field();
  if (!error.fields().empty()) {
    Json fields = Json::array();
    for (const auto& f : error.fields()) fields.push_back(Json{{"field", f.field}, {"text", f.text}});
    body["fields"] = std::move(fields);
  }
  return body;
}

std::string EncodeError(const base::Error& error) { return EncodeJson(Json{{"error", ErrorJson(error)}}); }

std::string EncodeResult(const Json& result) { return EncodeResultText(EncodeJson(result)); }

std::string EncodeResultText(std::string_view value) {
  std::string text;
  // 11 is the prefix plus the closing brace: {"result": is ten characters and } is one, so
  // appending never reallocates.
  text.reserve(value.size() + 11);
  text += "{\"result\":";
  text += value;
  text += '}';
  return text;
}

std::string EventScript(std::string_view name, const Json& data) {
  return "globalThis.__kvDispatch && globalThis.__kvDispatch(" + EncodeJson(std::string(name)) + "," +
         EncodeJson(data) + ");";
}

}  // namespace shell
