#!/usr/bin/env bash
# Builds one example sketch of the staged ZavrixPanel library for an Arduino Uno with avr-g++
# against Debian's Arduino core, as any build system would: the core's own flags
# (-std=gnu++11), no IDE preprocessing. Prints the flash and RAM use.
#   build_sketch.sh LIBRARY_DIR SKETCH.ino OUTPUT.elf
set -euo pipefail
library=$1 sketch=$2 elf=$3
core=/usr/share/arduino/hardware/arduino/avr
out=$(dirname "$elf")/$(basename "$elf" .elf).objects
rm -rf "$out"
mkdir -p "$out"
# Debian 12's core needs DECIMAL_DIG, which its gcc-avr leaves to the compiler's own name.
flags=(-mmcu=atmega328p -DF_CPU=16000000L -DARDUINO=10807 -DARDUINO_AVR_UNO -DARDUINO_ARCH_AVR
       -DDECIMAL_DIG=__DECIMAL_DIG__ -Os -ffunction-sections -fdata-sections -Wall -Wextra
       -I"$core/cores/arduino" -I"$core/variants/standard" -I"$library/src"
       -I"$core/libraries/Wire/src")
cxxflags=(-std=gnu++11 -fno-exceptions -fno-threadsafe-statics -fpermissive -Wno-error=narrowing)
objects=()
for source in "$core"/cores/arduino/*.c "$core"/libraries/Wire/src/utility/*.c; do
  object=$out/$(basename "$source").o
  avr-gcc "${flags[@]}" -std=gnu11 -w -c "$source" -o "$object"
  objects+=("$object")
done
for source in "$core"/cores/arduino/*.cpp "$core"/libraries/Wire/src/*.cpp; do
  object=$out/$(basename "$source").o
  avr-g++ "${flags[@]}" "${cxxflags[@]}" -w -c "$source" -o "$object"
  objects+=("$object")
done
avr-gcc "${flags[@]}" -x assembler-with-cpp -c "$core/cores/arduino/wiring_pulse.S" \
  -o "$out/wiring_pulse.S.o"
objects+=("$out/wiring_pulse.S.o")
avr-ar rcs "$out/core.a" "${objects[@]}"
# The library and the sketch with warnings on: they are ours.
library_objects=()
for source in "$library"/src/*.cpp; do
  object=$out/$(basename "$source" .cpp).o
  avr-g++ "${flags[@]}" "${cxxflags[@]}" -c "$source" -o "$object"
  library_objects+=("$object")
done
avr-g++ "${flags[@]}" "${cxxflags[@]}" -x c++ -c "$sketch" -o "$out/sketch.o"
avr-gcc -mmcu=atmega328p -Os -Wl,--gc-sections -o "$elf" "$out/sketch.o" "${library_objects[@]}" \
  "$out/core.a" -lm
avr-size -C --mcu=atmega328p "$elf" | grep -E 'Program|Data'
