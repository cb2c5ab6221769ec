/*
 * Lets callers compile against answer() without seeing its body.
 */
#pragma once

int answer();
