package com.vivovirude.zelvantrixsdk.platform;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * An audio source for hosts without a capture device: it "captures" samples
 * it was given, or those of a WAVE file, one buffer per {@link #getBuffer}
 * call, as the native bridge expects of an audio-source object.
 *
 * <p>Between {@link #startRecording} and {@link #stopRecording} each
 * {@code getBuffer()} returns a new direct buffer of the next samples not
 * handed over before (16-bit mono, native byte order); before the start,
 * after the stop and once every sample is out it returns an empty buffer,
 * which the bridge reads as nothing captured yet.
 */
public final class WaveAudioSource {
    private final short[] samples;
    private final int sampleRate;
    private final int samplesPerBuffer;
    private int next;
    private boolean recording;

    /** A source of the given samples at sampleRate Hz, samplesPerBuffer per buffer. */
    public WaveAudioSource(short[] samples, int sampleRate, int samplesPerBuffer) {
        if (samplesPerBuffer <= 0) throw new IllegalArgumentException("samplesPerBuffer must be positive");
        this.samples = samples.clone();
        this.sampleRate = sampleRate;
        this.samplesPerBuffer = samplesPerBuffer;
    }

    /**
     * A source of a 16-bit PCM mono WAVE file.
     *
     * @throws IOException when the file cannot be read or holds another format
     */
    public static WaveAudioSource fromWave(String path, int samplesPerBuffer) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(Paths.get(path))).order(ByteOrder.LITTLE_ENDIAN);
        if (b.remaining() < 12 || b.getInt(0) != 0x46464952 || b.getInt(8) != 0x45564157) {
            throw new IOException(path + ": not a RIFF WAVE file");
        }
        int rate = 0;
        boolean pcm16Mono = false;
        int pos = 12;
        while (pos + 8 <= b.limit()) {
            int id = b.getInt(pos);
            long size = b.getInt(pos + 4) & 0xffffffffL;
            int body = pos + 8;
            if (size > b.limit() - body) throw new IOException(path + ": truncated chunk");
            if (id == 0x20746d66) { // "fmt "
                if (size < 16) throw new IOException(path + ": short fmt chunk");
                pcm16Mono = b.getShort(body) == 1 && b.getShort(body + 2) == 1 && b.getShort(body + 14) == 16;
                rate = b.getInt(body + 4);
            } else if (id == 0x61746164) { // "data"
                if (!pcm16Mono) throw new IOException(path + ": not 16-bit PCM mono");
                short[] s = new short[(int) (size / 2)];
                b.position(body);
                b.asShortBuffer().get(s);
                return new WaveAudioSource(s, rate, samplesPerBuffer);
            }
            pos = body + (int) size + (int) (size & 1);
        }
        throw new IOException(path + ": no data chunk");
    }

    public int sampleRate() {
        return sampleRate;
    }

    /** True once every sample has been handed over. */
    public boolean finished() {
        return next >= samples.length;
    }

    /** Starts capturing; the next buffer holds the first sample not handed over yet. */
    public void startRecording() {
        recording = true;
    }

    /** Stops capturing; samples not handed over stay for the next start. */
    public void stopRecording() {
        recording = false;
    }

    /** The next captured samples, or an empty buffer when there are none. */
    public ByteBuffer getBuffer() {
        int n = recording ? Math.min(samplesPerBuffer, samples.length - next) : 0;
        ByteBuffer out = ByteBuffer.allocateDirect(2 * n).order(ByteOrder.nativeOrder());
        out.asShortBuffer().put(samples, next, n);
        next += n;
        return out;
    }
}
