package com.ydrela.testing;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.Arrays;
import java.util.Objects;
import java.util.function.Supplier;

/**
 * A table of calls that must fail cleanly: each row gives the call, the failure value it must
 * answer and the exact text it must write on standard error.
 */
public final class HandleTable {
    private HandleTable() {}

    public static final class Row {
        final String name;
        final Supplier<Object> call;
        final Object want;
        final String err;

        Row(String name, Supplier<Object> call, Object want, String err) {
            this.name = name;
            this.call = call;
            this.want = want;
            this.err = err;
        }
    }

    public static Row row(String name, Supplier<Object> call, Object want, String err) {
        return new Row(name, call, want, err);
    }

    /** A call without a result. */
    public static Row row(String name, Runnable call, String err) {
        return new Row(name, () -> {
            call.run();
            return null;
        }, null, err);
    }

    /** The line of a refused handle. */
    public static String refused(String who, long h) {
        return who + ": handle " + (h == 0 ? "0" : "0x" + Long.toHexString(h)) + " inconnu ou déjà libéré\n";
    }

    public static void check(Row... rows) {
        for (Row r : rows) {
            NativeStderr.Run<Object> run = NativeStderr.capture(r.name, r.call);
            assertTrue(r.name + ": got " + Arrays.deepToString(new Object[] {run.value}),
                    Objects.deepEquals(r.want, run.value));
            assertEquals(r.name, r.err, run.err);
        }
    }
}
