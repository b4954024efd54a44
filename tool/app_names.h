// The names of the desktop application that the tool prepares recovery drives for.
#pragma once

#include <string>

// The application's name, also the name of its bundle without ".app".
inline const std::string app_name = "Ondavia";
