package com.ydrela.testing;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.function.Supplier;

/** Runs one call with the process's standard error in a file, and hands back what it wrote. */
public final class NativeStderr {
    private NativeStderr() {}

    private static boolean loaded;

    private static native boolean begin(String path);

    private static native void end();

    /** The call's result and the text written on standard error meanwhile. */
    public static final class Run<T> {
        public final T value;
        public final String err;

        Run(T value, String err) {
            this.value = value;
            this.err = err;
        }
    }

    /**
     * Runs call with standard error in a file of the working folder. The file is removed after the
     * call; when the call ends the process instead, the file keeps the last words (a sanitizer
     * report, for instance), and the line printed before names it.
     */
    public static synchronized <T> Run<T> capture(String what, Supplier<T> call) {
        if (!loaded) {
            Natives.loadTestLib("ydrela_jvm_stderr");
            loaded = true;
        }
        File f = new File("native_stderr_" + ProcessHandle.current().pid() + ".txt").getAbsoluteFile();
        System.out.println(what + ": standard error in " + f);
        System.out.flush();
        if (!begin(f.getPath())) throw new IllegalStateException("standard error cannot be redirected to " + f);
        T value;
        try {
            value = call.get();
        } finally {
            end();
        }
        try {
            return new Run<>(value, new String(Files.readAllBytes(f.toPath()), StandardCharsets.UTF_8));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } finally {
            f.delete();
        }
    }
}
