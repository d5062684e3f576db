# The real board as OpenOCD sees it: an ST-LINK on the SWD pins of an
# STM32F303xC, with Debian's OpenOCD configuration files as shipped.
# Sourced by the scripts that start OpenOCD (flash.sh, debug.sh) and by the
# test that has OpenOCD parse the configuration.
# shellcheck shell=bash
# shellcheck disable=SC2034  # used by the scripts that source it
OPENOCD_BOARD=(-f interface/stlink.cfg -f target/stm32f3x.cfg)
