/* Resource ids of the updater executable; read by the resource compiler and by C++. */
#pragma once

#define IDR_FIRMWARE_HEX 1001
#define IDI_APP_ICON 2000
