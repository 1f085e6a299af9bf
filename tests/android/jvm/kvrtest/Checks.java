package kvrtest;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/** The JVM tests' checks: each failure is counted and told on standard error. */
final class Checks {
    private Checks() {}

    static int failures;

    static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.err.println("FAILED: " + what);
        }
    }

    static void checkEquals(Object want, Object got, String what) {
        check(want == null ? got == null : want.equals(got), what + ": expected <" + want + "> got <" + got + ">");
    }

    static void checkMatches(String regex, String got, String what) {
        check(got != null && got.matches(regex), what + ": <" + got + "> does not match <" + regex + ">");
    }

    /** The samples of a buffer of native-order 16-bit samples. */
    static short[] toShorts(ByteBuffer b) {
        short[] s = new short[b.capacity() / 2];
        b.order(ByteOrder.nativeOrder()).asShortBuffer().get(s);
        return s;
    }

    /** Exit status 1 after a failed check, else "passed" and 0. */
    static void finish() {
        if (failures > 0) {
            System.err.println(failures + " check(s) failed");
            System.exit(1);
        }
        System.out.println("passed");
    }
}
