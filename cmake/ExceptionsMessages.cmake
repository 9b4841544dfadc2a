# Message tables: .mc sources compiled with windmc into MESSAGE_RESOURCE_DATA.
#   exceptions_add_message_module(<name> <file.mc>)  a resource-only message module
