-- The dissector runs inside Wireshark's Lua (5.2 or later, by version), which gives these names
-- to every plugin; anything else a file reads as a global is a mistake.
std = "lua52"
read_globals = {
  "Proto", "ProtoField", "ProtoExpert", "Field", "Dissector", "DissectorTable", "base", "expert",
  "ftypes", "report_failure", "register_postdissector", "get_version", "set_plugin_info",
}
