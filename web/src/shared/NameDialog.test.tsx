import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { NameDialog } from './widgets.tsx';

const press = (name: string) => fireEvent.touchEnd(screen.getByRole('button', { name }));

describe('name dialog with a limit below the name it is given', () => {
  it('hands a 23-letter name back whole when only opened and closed', () => {
    const onClose = vi.fn();
    const name = 'ALEXANDRA MARIA LOUISE';
    render(<NameDialog title="Edit Your Name" initial={name} limit={20} onClose={onClose} />);
    expect(screen.getByText(`${name.length}/20`)).toBeTruthy();
    fireEvent.click(screen.getByText("I'm Done!"));
    expect(onClose).toHaveBeenCalledWith(name);
  });

  it('takes no letters past the limit, but backspace shortens it', () => {
    const onClose = vi.fn();
    render(<NameDialog title="Edit Your Name" initial={'B'.repeat(22)} limit={20} onClose={onClose} />);
    press('C');
    press('backspace');
    fireEvent.click(screen.getByLabelText('close'));
    expect(onClose).toHaveBeenCalledWith('B'.repeat(21));
  });
});
