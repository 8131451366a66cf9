# Cross build for the unit's ARMv7 module (armhf) with Debian's arm-linux-gnueabihf toolchain and
# the multiarch armhf libraries (scripts/setup --armhf installs both).
#
# Test programs run under user-mode qemu. It is given no -L prefix: the armhf loader and libraries
# live at their multiarch paths under "/", and the loader of the cross toolchain's own prefix
# (/usr/arm-linux-gnueabihf) does not match the installed libc and crashes threaded programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(IOT_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${IOT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${IOT_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${IOT_CROSS_TRIPLE})

# "/" holds the multiarch packages (/usr/lib/arm-linux-gnueabihf, /usr/include); the toolchain's
# prefix holds its own runtime. Programs (qemu, pkg-config) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${IOT_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the armhf .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${IOT_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(IOT_QEMU_ARM qemu-arm)
if(IOT_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IOT_QEMU_ARM})
endif()
