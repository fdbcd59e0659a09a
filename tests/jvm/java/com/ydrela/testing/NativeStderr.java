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

    public static synchronized <T> Run<T> capture(Supplier<T> call) {
        if (!loaded) {
            Natives.load("ydrela_jvm_stderr");
            loaded = true;
        }
        try {
            File f = File.createTempFile("ydrela_stderr", ".txt");
            try {
                if (!begin(f.getPath())) throw new IllegalStateException("standard error cannot be redirected");
                T value;
                try {
                    value = call.get();
                } finally {
                    end();
                }
                return new Run<>(value, new String(Files.readAllBytes(f.toPath()), StandardCharsets.UTF_8));
            } finally {
                f.delete();
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
