#!/usr/bin/env bash
# timed.sh NAME COMMAND...: runs the command, then reports its wall time and the processor time of
# it and its children (user + system); the command's exit status is the script's.
name=$1
shift
TIMEFORMAT="time: $name %R s wall, %U s user + %S s system"
time "$@"
