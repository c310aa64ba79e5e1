# The x86-64 build, with its tests run under qemu-x86_64-static, whose
# processor has no AVX-512: the program then takes its other vector paths
# for real.  Set QEMU_CPU (say qemu64, which has neither SSE4 nor AVX, and
# gets the scalar form) to choose the processor qemu shows.
#   cmake -S . -B build-qemu -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-qemu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64-static)
