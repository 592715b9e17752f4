/*
 * Turns a key's run-time kind into the matching compile-time take, so a command whose body is
 * missing can still read its arguments the way the real command would. The value taken is dropped
 * and only its refusal is kept.
 */
#include "app/commands/command_table.hpp"

namespace morva {

std::optional<std::string> check_argument(const Arguments& args, const CommandKey& key) {
  // Each take's result tests true on success and carries its sentence in error(), so one generic
  // lambda serves every kind. A success becomes no refusal.
  auto refusal = [](const auto& taken) -> std::optional<std::string> {
    if (taken) return std::nullopt;
    return taken.error();
  };
  // The switch is needed because take_kind needs the kind as a template argument, while key.kind
  // is known only at run time. Each case names exactly one kind.
  switch (key.kind) {
    case ArgumentKind::text:
      return refusal(table_detail::take_kind<ArgumentKind::text>(args, key.key));
    case ArgumentKind::optional_text:
      return refusal(table_detail::take_kind<ArgumentKind::optional_text>(args, key.key));
    case ArgumentKind::whole_number:
      return refusal(table_detail::take_kind<ArgumentKind::whole_number>(args, key.key));
    case ArgumentKind::optional_whole_number:
      return refusal(table_detail::take_kind<ArgumentKind::optional_whole_number>(args, key.key));
    case ArgumentKind::optional_small_integer:
      return refusal(table_detail::take_kind<ArgumentKind::optional_small_integer>(args, key.key));
    case ArgumentKind::number:
      return refusal(table_detail::take_kind<ArgumentKind::number>(args, key.key));
    case ArgumentKind::flag:
      return refusal(table_detail::take_kind<ArgumentKind::flag>(args, key.key));
    case ArgumentKind::texts:
      return refusal(table_detail::take_kind<ArgumentKind::texts>(args, key.key));
    case ArgumentKind::controls:
      return refusal(table_detail::take_kind<ArgumentKind::controls>(args, key.key));
    case ArgumentKind::metadata:
      return refusal(table_detail::take_kind<ArgumentKind::metadata>(args, key.key));
    case ArgumentKind::export_request:
      return refusal(table_detail::take_kind<ArgumentKind::export_request>(args, key.key));
  }
  // Reached only for a value outside the listed kinds. Such a key is never refused.
  return std::nullopt;
}

}  // namespace morva
